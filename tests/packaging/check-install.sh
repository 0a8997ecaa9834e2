#!/bin/sh
# cmake --install puts the program, its desktop entry, its icons and its
# metainfo in their standard places and nothing else.
#   usage: check-install.sh <build dir> <application id> <program> <version> <work dir>
set -eu
. "$(dirname "$0")/layout.sh"
build=$1 id=$2 program=$3 version=$4 work=$5

rm -rf "$work"
mkdir -p "$work"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >"$work/install.log" || fail "cmake --install (see $work/install.log)"

(cd "$work/root/usr/local" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/all"
without_modules <"$work/all" >"$work/installed"
expected_files "$id" "$program" >"$work/expected"
diff -u "$work/expected" "$work/installed" || fail "installed files differ from the expected ones"
for module in $(modules_only <"$work/all"); do
    file -b "$work/root/usr/local/$module" | grep -q 'ELF.*shared object' || fail "$module is not a shared object"
done
[ -x "$work/root/usr/local/bin/$program" ] || fail "bin/$program is not executable"
check_entry_and_metainfo "$work/root" /usr/local "$id" "$program" "$version"
echo "installed tree OK"
