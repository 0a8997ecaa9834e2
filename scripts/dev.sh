#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine:
#   scripts/dev.sh run    install what is missing, build, start the program
#   scripts/dev.sh test   install what is missing, build, run every test
#                         (plain build, then again under ASan + UBSan)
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
        build build/asan -DCMAKE_BUILD_TYPE=Debug -DWAYBILL_SANITIZE=address,undefined
        ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE nosan
        ;;
esac
