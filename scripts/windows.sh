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
#     window, load nothing from elsewhere and end with 0 when closed.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
dir=build/windows
jobs=$(nproc 2>/dev/null || echo 2)
screen=(-a -s "-screen 0 1280x1024x24")
started=$(date +%s)

# The tests, on the display xvfb-run gives this second call.
if [[ "${1:-}" == --tests-on-this-display ]]; then
    export WINEPREFIX=$PWD/$dir/wineprefix
    # One Wine server for the whole run rather than one per test program; the
    # prefix's own processes (services, the desktop) start here, so that no
    # test's output stays open in them and ctest does not wait on it.
    wineserver -p
    WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=$?
    wineserver -k || true
    exit $status
fi
step() { echo "== $* (at $(( $(date +%s) - started )) s)"; }

source scripts/install-missing.sh

step "packages"
install_missing scripts/debian-packages-windows

step "Qt for Windows (about 50 min the first time; cached afterwards)"
qt=$(scripts/cross-qt.sh)
[[ -f "$qt/.complete" ]] || { echo "no cross Qt in $qt" >&2; exit 1; }

step "build in $dir"
# Qt's toolchain file adds the cross Qt to the search roots and then loads ours.
cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/packaging/windows/mingw-w64-x86_64.cmake" \
    -DQT_HOST_PATH=/usr \
    -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_BUILD_TYPE=Release \
    -DWAYBILL_BUILD_BENCH=OFF
nice cmake --build "$dir" -j "$jobs"

step "tests under Wine"
packaging/windows/wine-prefix.sh "$dir/wineprefix"
xvfb-run "${screen[@]}" "$self" --tests-on-this-display

step "portable zip"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
zip=$(packaging/windows/make-zip.sh "$dir/src/app/waybillgen.exe" "$qt" "$version" \
    "$dir/waybillgen-$version-win64.zip" | tail -n 1)

step "the zip in a fresh Wine prefix"
xvfb-run "${screen[@]}" packaging/windows/check-zip.sh "$zip" "$dir/zip-check"

step "done"
ls -l "$zip" "$dir/src/app/waybillgen.exe"
echo "screenshot of the window started from the zip: $dir/zip-check/window.png"
