#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/dev.sh run    install what is missing, build the program, start it
#   scripts/dev.sh test   install what is missing, build, run every test
#                         (plain build with the benchmarks, its window tests
#                         once more under a German locale, the tracking tab
#                         of a build without Qt WebEngine, then everything
#                         again under ASan + UBSan, then a 30 s libFuzzer run
#                         built with clang), all within one time limit
#                         (WAYBILL_TIME_LIMIT minutes, 60 unless set); it
#                         ends with "N passed, N failed" over all its tests
#   scripts/dev.sh windows  the Windows build: cross Qt, waybillgen.exe, tests
#                         under Wine, the portable zip (scripts/windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
    run|test|build) ;;
    windows) exec scripts/windows.sh ;;
    *) echo "usage: $0 run|test|build|windows" >&2; exit 2 ;;
esac

# The window needs a screen: say so before anything is installed or built.
if [[ $mode == run && -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "scripts/dev.sh run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
    if command -v xvfb-run >/dev/null; then
        echo "Start it from a desktop session, or on a virtual screen: xvfb-run -a scripts/dev.sh run" >&2
    else
        # xvfb-run comes with the packages this script installs.
        echo "Start it from a desktop session, or on a virtual screen: scripts/dev.sh build" \
             "(installs xvfb-run with the rest), then xvfb-run -a scripts/dev.sh run" >&2
    fi
    exit 1
fi

source scripts/install-missing.sh
source scripts/stages.sh

# The test command as a whole: packages here, then its stages in a second
# call of this script, ended with all it started when the time limit is up;
# this one then says how it ended and closes with the tests' count.
if [[ $mode == test && -z "${WAYBILL_BOUNDED:-}" ]]; then
    export WAYBILL_DEADLINE=${WAYBILL_DEADLINE:-$(( WAYBILL_STARTED + ${WAYBILL_TIME_LIMIT:-60} * 60 ))}
    stages_start build/test-results/linux
    status=0
    stage "packages"
    install_missing scripts/debian-packages || status=$?
    if (( status == 0 )); then
        echo "The tests have until $(date -d "@$WAYBILL_DEADLINE" +%H:%M:%S) to finish" >&2
        export WAYBILL_BOUNDED=1
        run_within_limit "$0" test
        status=$limit_status
    fi
    stages_end "scripts/dev.sh test" "$status"
    exit "$status"
fi

jobs=$(nproc 2>/dev/null || echo 2)
# No test may hang the run: one that has no TIMEOUT of its own ends after this.
# A selection that finds no test is an error, not a pass.
ctest=(run_ctest --output-on-failure --timeout 300)

configure() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@"
}

build() { # dir, extra cmake args...
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

# A locale of glibc's built into the build tree (no root needed); echoes the
# folder to hand on in LOCPATH.
build_locale() { # name, e.g. de_DE.UTF-8
    local dir=build/locales name=$1
    if [[ ! -e "$dir/$name/LC_CTYPE" ]]; then
        mkdir -p "$dir"
        localedef -c -i "${name%%.*}" -f "${name#*.}" "$dir/$name" >&2 || true
        [[ -e "$dir/$name/LC_CTYPE" ]] || { echo "cannot build the locale $name" >&2; return 1; }
    fi
    echo "$PWD/$dir"
}

# The libFuzzer target (clang, ASan + UBSan) for a bounded time, starting from
# the seed corpus and from what earlier runs found, which is kept in the cache
# folder (the first folder named is the one libFuzzer adds new inputs to); a
# crash or a broken property fails the script.
fuzz() {
    local dir=build/fuzz
    local corpus=${WAYBILL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/waybillgen}/fuzz-corpus
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWAYBILL_BUILD_APP=OFF -DWAYBILL_FUZZ=ON
    cmake --build "$dir" -j "$jobs" --target waybill_fuzz
    rm -rf "$dir/corpus" "$dir/artifacts"
    mkdir -p "$dir/artifacts" "$corpus"
    echo "Fuzzing for 30 s from $(find "$corpus" -type f | wc -l) inputs kept in $corpus and the seeds (log: $dir/fuzz.log)"
    if ! "$dir/tests/fuzz/waybill_fuzz" -max_total_time=30 -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$dir/artifacts/" "$corpus" tests/fuzz/corpus >"$dir/fuzz.log" 2>&1; then
        tail -n 60 "$dir/fuzz.log"
        echo "FUZZING FAILED: the input is in $dir/artifacts/" >&2
        return 1
    fi
    grep -E '^#[0-9]+' "$dir/fuzz.log" | tail -n 1
    grep -E '^(Done|stat::)' "$dir/fuzz.log"
}

[[ $mode == test ]] || install_missing scripts/debian-packages

case "$mode" in
    build)
        build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        ;;
    run)
        configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        cmake --build build/release -j "$jobs" --target waybillgen
        exec build/release/src/app/waybillgen
        ;;
    test)
        # The benchmarks are built here so that they keep compiling.
        stage "plain build (build/release)"
        build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYBILL_BUILD_BENCH=ON
        stage "tests (build/release)"
        "${ctest[@]}" --test-dir build/release -j "$jobs"
        # The window's tests once more in German (numbers grouped with ".",
        # Qt's own texts translated), so that none depends on English formats.
        stage "window tests in German (build/release)"
        locales=$(build_locale de_DE.UTF-8)
        LOCPATH=$locales LC_ALL=de_DE.UTF-8 LANGUAGE='' \
            "${ctest[@]}" --test-dir build/release -j "$jobs" -L '^app$'
        # The tracking tab of a build without Qt WebEngine, as on Windows: a
        # note, the address and a button that opens it in the user's browser.
        stage "no-engine build and its tracking test (build/noengine)"
        configure build/noengine -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAYBILL_WEBENGINE=OFF -DWAYBILL_BUILD_BENCH=OFF
        cmake --build build/noengine -j "$jobs" --target tracking_fallback_test
        "${ctest[@]}" --test-dir build/noengine -R '^tracking_fallback_test$'
        stage "sanitizer build (build/asan)"
        build build/asan -DCMAKE_BUILD_TYPE=Debug -DWAYBILL_SANITIZE=address,undefined -DWAYBILL_BUILD_BENCH=OFF
        stage "sanitizer tests (build/asan)"
        "${ctest[@]}" --test-dir build/asan -j "$jobs" -LE nosan
        stage "fuzzing (build/fuzz)"
        fuzz
        stage "done"
        ;;
esac
