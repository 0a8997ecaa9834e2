#!/usr/bin/env bash
# Builds Qt's base module for 64-bit Windows (MinGW-w64) from Debian's own
# source package, once, into a cache folder outside the work tree; prints the
# install prefix on standard output (its only line there: everything else,
# the build's progress included, goes to standard error and to a log file).
#   scripts/cross-qt.sh            build, or reuse a finished build of the same key
#   scripts/cross-qt.sh --cached   print the prefix and exit 0 if it is built, else exit 1
# The cache folder is $WAYBILL_CACHE_DIR, else $XDG_CACHE_HOME/waybillgen, else
# ~/.cache/waybillgen. The key of a build covers the Qt source's Debian version,
# the cross compiler's version, the options, the toolchain file and this
# script's own steps, so a change to any of them builds anew.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/cross-qt.sh
toolchain=$root/packaging/windows/mingw-w64-x86_64.cmake
mode=${1:-build}
case "$mode" in build|--cached) ;; *) echo "usage: $0 [--cached]" >&2; exit 2 ;; esac

# The host tools must be the same Qt version as the cross build.
deb_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
[[ -n "$deb_version" ]] || { echo "cross-qt: qt6-base-dev-tools is not installed" >&2; exit 1; }
qt_version=$(sed 's/[+~-].*//' <<<"$deb_version")
compiler=$(x86_64-w64-mingw32-g++-posix --version 2>/dev/null | head -n 1 || true)
[[ -n "$compiler" ]] || { echo "cross-qt: x86_64-w64-mingw32-g++-posix is not installed" >&2; exit 1; }

# Only what the program and its tests use: Core, Gui, Widgets, Test, the Windows
# platform plugin and styles. Debian's repacked source has no tablet headers
# (wintab.h); without OpenGL the Windows plugin must also drop its dynamic-GL branch.
options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_sql=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_network=OFF
    -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_xml=OFF
    -DFEATURE_opengl=OFF
    -DINPUT_opengl=no
    -DFEATURE_dynamicgl=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_freetype=OFF
    -DFEATURE_system_png=OFF
    -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_pkg_config=OFF
    -DFEATURE_zstd=OFF
)
# This script's steps without its comments, so rewording a comment keeps the cache.
steps=$(grep -v '^[[:space:]]*#' "$self" | sha256sum | cut -c1-64)
tag=$(printf '%s\n' "$deb_version" "$compiler" "${options[@]}" \
        "$(sha256sum "$toolchain" | cut -c1-64)" "$steps" | sha256sum | cut -c1-10)
cache=${WAYBILL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/waybillgen}
prefix=$cache/qt-$qt_version-mingw64-$tag

if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi
[[ "$mode" == --cached ]] && { echo "$prefix"; exit 1; }

mkdir -p "$cache"
log=$cache/build-$tag.log
# One build of a key at a time: a second run waits here and then finds it done.
exec 9>"$cache/lock-$tag"
if ! flock -n 9; then
    echo "cross-qt: another run is building this Qt (lock $cache/lock-$tag); waiting for it" >&2
    flock 9
fi
if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi

start=$(date +%s)
echo "cross-qt: building Qt $qt_version for Windows into $prefix" >&2
echo "cross-qt: this takes about an hour on 2 cores; the log is $log" >&2
: >"$log"
on_error() {
    echo "cross-qt: FAILED after $(( $(date +%s) - start )) s; the last lines of $log:" >&2
    tail -n 40 "$log" >&2
}
trap on_error ERR
# Everything from here on goes to the log and to standard error.
exec 3>&1 > >(tee -a "$log" >&2) 2>&1

# The source, unpacked with Debian's patches into a temporary folder and
# renamed when complete, so an interrupted run never leaves a half-made tree
# that a later run would take.
src=$cache/src/qt6-base-$deb_version
if [[ ! -f "$src/.unpacked" ]]; then
    # A deb-src entry made from the machine's own binary sources, so the source
    # comes from the same mirror and suite as the installed packages.
    if ! apt-get source --print-uris qt6-base >/dev/null 2>&1; then
        sudo=(); [[ $(id -u) -ne 0 ]] && sudo=(sudo)
        echo "cross-qt: adding a deb-src entry for Debian's sources (through sudo when not root)"
        if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
                | "${sudo[@]}" tee /etc/apt/sources.list.d/waybillgen-deb-src.sources >/dev/null
        else
            grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
                | "${sudo[@]}" tee /etc/apt/sources.list.d/waybillgen-deb-src.list >/dev/null
        fi
        "${sudo[@]}" apt-get update -q
    fi
    rm -rf "$src" "$src.part" "$cache/download"
    mkdir -p "$cache/download" "$cache/src"
    (cd "$cache/download" && apt-get source -q --download-only "qt6-base=$deb_version")
    # dpkg-source applies Debian's patch series and fails on a patch that does not apply.
    dpkg-source -x "$cache"/download/qt6-base_*.dsc "$src.part"
    touch "$src.part/.unpacked"
    mv "$src.part" "$src"
    rm -rf "$cache/download"
fi

build=$cache/build-$tag
cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR="$(dirname "$(dpkg -L qt6-base-dev | grep -m1 '/cmake/Qt6HostInfo/Qt6HostInfoConfig.cmake$')")/.." \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${options[@]}"
nice cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
# Qt's installed files name their prefix, so it is installed in place; the
# stamp written last is what marks it usable.
rm -rf "$prefix"
cmake --install "$build"
echo "built in $(( $(date +%s) - start )) s ($compiler, qt6-base $deb_version)" >"$prefix/.complete"
trap - ERR
echo "cross-qt: done in $(( $(date +%s) - start )) s" >&2
echo "$prefix" >&3
