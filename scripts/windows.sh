#!/usr/bin/env bash
# The Windows build, made and checked on this Debian machine (what
# `scripts/dev.sh windows` runs):
#  1. installs what is missing (scripts/debian-packages-windows);
#  2. builds Qt for 64-bit Windows once, or reuses it (scripts/cross-qt.sh);
#  3. builds waybillgen.exe and the test programs in build/windows and runs
#     the tests under Wine (64-bit prefix build/windows/wineprefix, Windows 10,
#     on an Xvfb screen);
#  4. makes build/windows/waybillgen-<version>-win64.zip and checks it: unpacked
#     into a fresh Wine prefix, the program must start from there, show its
#     window, load nothing from elsewhere, show Qt's own texts in Chinese and
#     end with 0 when closed.
# Nothing in it asks a question; every step prints what it does, and a failure
# ends with the step it happened in.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
dir=build/windows
jobs=$(nproc 2>/dev/null || echo 2)
screen=(-a -s "-screen 0 1280x1024x24")
started=$(date +%s)
# No test may hang the run: one that has no TIMEOUT of its own ends after this.
test_timeout=300

# The tests, on the display xvfb-run gives this second call.
if [[ "${1:-}" == --tests-on-this-display ]]; then
    export WINEPREFIX=$PWD/$dir/wineprefix
    # A server of this prefix left by an interrupted run (with the prefix's
    # programs) would make `wineserver -p` fail: end it first, and ours on
    # every way out, so that nothing of Wine outlives the run.
    wineserver -k 2>/dev/null || true
    wineserver -w
    trap 'wineserver -k 2>/dev/null || true' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    # One Wine server for the whole run rather than one per test program; the
    # prefix's own processes (services, the desktop) start here, so that no
    # test's output stays open in them and ctest does not wait on it.
    wineserver -p
    WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1
    ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" -j "$jobs"
    exit
fi

current="start"
step() {
    current=$*
    echo "== $* (at $(( $(date +%s) - started )) s)" >&2
}
finish() {
    local status=$?
    if (( status != 0 )); then
        echo "scripts/windows.sh: FAILED in the step \"$current\" (exit status $status, after $(( $(date +%s) - started )) s); its output is above" >&2
    fi
}
trap finish EXIT

source scripts/install-missing.sh

step "packages"
install_missing scripts/debian-packages-windows

if qt=$(scripts/cross-qt.sh --cached 2>/dev/null); then
    step "Qt for Windows: cached in $qt"
else
    step "Qt for Windows: built once into $qt; this takes about an hour on 2 cores, its log is $(dirname "$qt")/build-${qt##*-}.log"
fi
qt=$(scripts/cross-qt.sh)
[[ -f "$qt/.complete" ]] || { echo "no cross Qt in $qt" >&2; exit 1; }

step "build in $dir"
# A build configured against another Qt would keep that Qt's Qt6_DIR in its
# cache (the program built against one Qt, the zip shipping another):
# configure afresh whenever the prefix differs from the last one used here.
fresh=()
if [[ -f "$dir/CMakeCache.txt" && "$(cat "$dir/qt-prefix.txt" 2>/dev/null)" != "$qt" ]]; then
    echo "$dir was configured against another Qt ($(cat "$dir/qt-prefix.txt" 2>/dev/null || echo unknown)); configuring it afresh" >&2
    fresh=(--fresh)
fi
# Qt's toolchain file adds the cross Qt to the search roots and then loads ours.
cmake "${fresh[@]}" -S . -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/packaging/windows/mingw-w64-x86_64.cmake" \
    -DQT_HOST_PATH=/usr \
    -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_BUILD_TYPE=Release \
    -DWAYBILL_BUILD_BENCH=OFF
echo "$qt" >"$dir/qt-prefix.txt"
nice cmake --build "$dir" -j "$jobs"

step "tests under Wine"
packaging/windows/wine-prefix.sh "$dir/wineprefix"
xvfb-run "${screen[@]}" "$self" --tests-on-this-display

step "portable zip"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
zip=$(packaging/windows/make-zip.sh "$dir/src/app/waybillgen.exe" "$qt" "$version" \
    "$dir/waybillgen-$version-win64.zip" | tail -n 1)

step "the zip in a fresh Wine prefix"
xvfb-run "${screen[@]}" packaging/windows/check-zip.sh "$zip" "$dir/zip-check" \
    "$dir/tests/packaging/windows_zip_test.exe" "$qt"

step "done"
ls -l "$zip" "$dir/src/app/waybillgen.exe"
echo "screenshot of the window started from the zip: $dir/zip-check/window.png"
