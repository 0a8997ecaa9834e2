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
# ends with the step it happened in. Everything after the cross Qt runs within
# one time limit: until WAYBILL_DEADLINE (seconds since the epoch, as .ci/run
# gives it), else WAYBILL_TIME_LIMIT minutes (45 unless set) from then. The
# stalls at exit the Wine runner forgave are listed at the end, and the last
# line is "N passed, N failed" over the tests under Wine.
set -euo pipefail
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$(dirname "$0")/.."
dir=build/windows
jobs=$(nproc 2>/dev/null || echo 2)
screen=(-a -s "-screen 0 1280x1024x24")
# No test may hang the run: one that has no TIMEOUT of its own ends after this.
test_timeout=300
source scripts/stages.sh

# The tests, on the display xvfb-run gives the third call.
if [[ "${1:-}" == --tests-on-this-display ]]; then
    export WINEPREFIX=$PWD/$dir/wineprefix
    # A server of this prefix left by an interrupted run (with the prefix's
    # programs) would make `wineserver -p` fail: end it first, and ours on
    # every way out, so that nothing of Wine outlives the run.
    wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w || true
    trap 'wineserver -k 2>/dev/null || true' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    # One Wine server for the whole run rather than one per test program; the
    # prefix's own processes (services, the desktop) start here, so that no
    # test's output stays open in them and ctest does not wait on it.
    wineserver -p
    if ! WINEDEBUG=-all timeout -k 10 120 wine cmd /c exit </dev/null >/dev/null 2>&1; then
        echo "Wine did not start cmd /c exit within 2 minutes in $WINEPREFIX" >&2
        exit 1
    fi
    run_ctest --test-dir "$dir" --output-on-failure --timeout "$test_timeout" -j "$jobs"
    exit
fi

# The steps within the time limit, in a second call.
if [[ "${1:-}" == --bounded ]]; then
    qt=$2

    stage "build in $dir"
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

    stage "tests under Wine"
    packaging/windows/wine-prefix.sh "$dir/wineprefix"
    xvfb-run "${screen[@]}" "$self" --tests-on-this-display

    stage "portable zip"
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
    zip=$(packaging/windows/make-zip.sh "$dir/src/app/waybillgen.exe" "$qt" "$version" \
        "$dir/waybillgen-$version-win64.zip" | tail -n 1)

    stage "the zip in a fresh Wine prefix"
    xvfb-run "${screen[@]}" packaging/windows/check-zip.sh "$zip" "$dir/zip-check" \
        "$dir/tests/packaging/windows_zip_test.exe" "$qt"

    stage "done"
    ls -l "$zip" "$dir/src/app/waybillgen.exe" >&2
    echo "screenshot of the window started from the zip: $dir/zip-check/window.png" >&2
    exit 0
fi

source scripts/install-missing.sh
stages_start "$dir/test-results"
# The Wine runner notes here every stall at exit it forgave.
export WAYBILL_STALL_LIST=$WAYBILL_RESULTS_DIR/stalls.txt
rm -f "$WAYBILL_STALL_LIST"
# shellcheck disable=SC2317 # called by the EXIT trap
finish() {
    local status=$?
    trap - EXIT
    if [[ -s "$WAYBILL_STALL_LIST" ]]; then
        echo "== forgiven stalls at exit (the program had printed its teardown line, then did not end):" >&2
        sed 's/^/  /' "$WAYBILL_STALL_LIST" >&2
    else
        echo "== no stall at exit was forgiven" >&2
    fi
    stages_end "scripts/windows.sh" "$status"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

stage "packages"
install_missing scripts/debian-packages-windows

if qt=$(scripts/cross-qt.sh --cached 2>/dev/null); then
    stage "Qt for Windows: cached in $qt"
else
    stage "Qt for Windows: built once into $qt; this takes about an hour on 2 cores, its log is $(dirname "$qt")/build-${qt##*-}.log"
fi
qt=$(scripts/cross-qt.sh)
[[ -f "$qt/.complete" ]] || { echo "no cross Qt in $qt" >&2; exit 1; }

export WAYBILL_DEADLINE=${WAYBILL_DEADLINE:-$(( $(date +%s) + ${WAYBILL_TIME_LIMIT:-45} * 60 ))}
echo "The build and its tests have until $(date -d "@$WAYBILL_DEADLINE" +%H:%M:%S) to finish" >&2
run_within_limit "$self" --bounded "$qt"
exit "$limit_status"
