#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/dev.sh run    install what is missing, build, start the program
#   scripts/dev.sh test   install what is missing, build, run every test
#                         (plain build, then again under ASan + UBSan,
#                         then a 30 s libFuzzer run built with clang)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
    run|test|build) ;;
    *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac

install_missing() {
    local missing=() pkg
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done < scripts/debian-packages
    [[ ${#missing[@]} -eq 0 ]] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -ne 0 ]] && sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)

build() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
}

# The libFuzzer target (clang, ASan + UBSan) for a bounded time on a fresh copy
# of the seed corpus; a crash or a broken property fails the script.
fuzz() {
    local dir=build/fuzz
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DWAYBILL_BUILD_APP=OFF -DWAYBILL_FUZZ=ON
    cmake --build "$dir" -j "$jobs" --target waybill_fuzz
    rm -rf "$dir/corpus" "$dir/artifacts"
    cp -r tests/fuzz/corpus "$dir/corpus"
    mkdir -p "$dir/artifacts"
    echo "Fuzzing for 30 s (log: $dir/fuzz.log)"
    if ! "$dir/tests/fuzz/waybill_fuzz" -max_total_time=30 -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/fuzz.log" 2>&1; then
        tail -n 60 "$dir/fuzz.log"
        echo "FUZZING FAILED: the input is in $dir/artifacts/" >&2
        return 1
    fi
    grep -E '^#[0-9]+' "$dir/fuzz.log" | tail -n 1
    grep -E '^(Done|stat::)' "$dir/fuzz.log"
}

install_missing

case "$mode" in
    build)
        build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        ;;
    run)
        build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        exec build/release/src/app/waybillgen
        ;;
    test)
        build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
        ctest --test-dir build/release --output-on-failure -j "$jobs"
        build build/asan -DCMAKE_BUILD_TYPE=Debug -DWAYBILL_SANITIZE=address,undefined -DWAYBILL_BUILD_BENCH=OFF
        ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE nosan
        fuzz
        ;;
esac
