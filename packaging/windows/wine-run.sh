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
# Without a console Qt sends its messages and QtTest's results to the
# debugger (OutputDebugString); ctest reads them from standard error and output.
export QT_FORCE_STDERR_LOGGING=1
winepath=
old_ifs=$IFS IFS=:
for dir in $dirs; do
    # Wine's drive Z: is the root of the host's file system.
    winepath="$winepath${winepath:+;}Z:$(printf '%s' "$dir" | tr / '\\\\')"
done
IFS=$old_ifs
export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"

# Wine keeps the host's QT_* variables from Windows programs; wine-env.exe
# (built with the prefix) hands them on.
launcher=$prefix/wine-env.exe
program=$1
shift
case "$program" in
    /*) program=Z:$(printf '%s' "$program" | tr / '\\\\') ;;
esac
set -- -- "$program" "$@"
for name in $(env | sed -n 's/^\(QT_[A-Za-z0-9_]*\)=.*/\1/p'); do
    eval "value=\${$name}"
    set -- "$name=$value" "$@"
done
# Under load Wine now and then fails to start a program at all (about one
# start in 300 during a full run; seen: the launcher ended within 0.2 s with a
# failure status and not a word, Wine's own messages being off). No test of
# ours ends silently: such a failure is said, with its status, and the
# program run once more; one that fails again fails the test.
log=$(mktemp)
trap 'rm -f "$log" "$log.status"' EXIT
{
    status=0
    wine "$launcher" "$@" 2>&1 || status=$?
    echo "$status" >"$log.status"
} | tee "$log"
status=$(cat "$log.status")
if [ "$status" -ne 0 ] && [ ! -s "$log" ]; then
    echo "wine-run.sh: $program ended with status $status without any output; running it once more" >&2
    wine "$launcher" "$@"
    exit
fi
exit "$status"
