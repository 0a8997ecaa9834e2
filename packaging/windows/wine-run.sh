#!/bin/sh
# Runs a Windows program under Wine for ctest (CMAKE_CROSSCOMPILING_EMULATOR):
#   wine-run.sh <prefix dir> <DLL dirs, colon-separated> <program.exe> [arguments...]
# The prefix is created on first use; the DLL dirs (MinGW runtime, the cross
# Qt) reach the program through WINEPATH, as PATH would on Windows.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 dirs=$2
shift 2
"$here/wine-prefix.sh" "$prefix"
export WINEPREFIX="$prefix" WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
winepath=
old_ifs=$IFS IFS=:
for dir in $dirs; do
    # Wine's drive Z: is the root of the host's file system.
    winepath="$winepath${winepath:+;}Z:$(printf '%s' "$dir" | tr / '\\\\')"
done
IFS=$old_ifs
export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"
exec wine "$@"
