#!/bin/sh
# The Debian package built by CPack: its files, its computed dependencies,
# and a start of the program it holds, found through its desktop entry.
#   usage: check-deb.sh <build dir> <application id> <program> <version> <work dir>
set -eu
. "$(dirname "$0")/layout.sh"
build=$1 id=$2 program=$3 version=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB"
}
deb="$work/waybillgen_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb"
ls -l "$deb"

# Files: exactly the installed tree, under /usr.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | LC_ALL=C sort >"$work/all"
without_modules <"$work/all" >"$work/contents"
expected_files "$id" "$program" >"$work/expected"
diff -u "$work/expected" "$work/contents" || fail "package files differ from the expected ones"

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = waybillgen ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# dpkg-shlibdeps lists every shared library the program links, each with a
# minimum version; these are the ones it must at least find.
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6; do
    pattern=$(echo "$lib" | sed 's/+/\\+/g')
    echo "$depends" | tr ',' '\n' | grep -Eq "^ *$pattern(:[a-z0-9]+)? \(>= [^)]+\)" ||
        fail "Depends lacks a versioned $lib"
done

# Contents: a stripped program, a valid entry and metainfo.
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
for elf in "bin/$program" bin/waybillgen-cli $(modules_only <"$work/all"); do
    file -b "$work/root/usr/$elf" | grep -q ', stripped' || fail "usr/$elf is not stripped"
done
check_entry_and_metainfo "$work/root" /usr "$id" "$program" "$version"

# The command-line tool runs from the package, and its manual page is one.
[ "$("$work/root/usr/bin/waybillgen-cli" sf 107346300968 1)" = 107346300977 ] || fail "packaged waybillgen-cli"
gzip -dc "$work/root/usr/share/man/man1/waybillgen-cli.1.gz" | grep -q '^\.TH WAYBILLGEN-CLI 1 ' ||
    fail "usr/share/man/man1/waybillgen-cli.1.gz is not the manual page"
gzip -dc "$work/root/usr/share/man/man1/waybillgen.1.gz" | grep -q '^\.TH WAYBILLGEN 1 ' ||
    fail "usr/share/man/man1/waybillgen.1.gz is not the manual page"

# Debian's papers: a machine-readable copyright file naming the libraries
# the programs link, a changelog of this version, and no maintainer scripts
# (the private module needs no ldconfig), so removing the package leaves
# nothing behind.
doc="$work/root/usr/share/doc/waybillgen"
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
for named in 'Qt 6' LGPL-3 libstdc++6; do
    grep -q "$named" "$doc/copyright" || fail "copyright does not name $named"
done
[ "$(dpkg-parsechangelog -l "$doc/changelog.gz" -S Version 2>/dev/null || gzip -dc "$doc/changelog.gz" | sed -n '1s/^waybillgen (\([^)]*\)).*/\1/p')" = "$version" ] ||
    fail "changelog.gz is not the changelog of $version"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm triggers; do
    [ ! -e "$work/control/$script" ] || fail "the package has a $script"
done
# Lintian: no error and no warning; what it only informs of (hardening
# flags and the .comment section of the toolchain's default build) stays.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || {
        cat "$work/lintian.log" >&2
        fail "lintian"
    }
    cat "$work/lintian.log"
else
    fail "lintian is missing (Debian package lintian)"
fi

# Start the program the way the menu does, from the entry's Exec line, on the
# offscreen platform: it must come up and keep running until stopped.
exec_line=$(sed -n 's/^Exec=//p' "$work/root/usr/share/applications/$id.desktop")
set -- $exec_line
status=0
QT_QPA_PLATFORM=offscreen timeout 5 "$work/root/usr/bin/$1" >"$work/run.log" 2>&1 || status=$?
[ "$status" -eq 124 ] || {
    cat "$work/run.log" >&2
    fail "the packaged program ended with status $status instead of running"
}
echo "package OK"
