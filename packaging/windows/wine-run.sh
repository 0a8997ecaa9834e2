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
# The program's output goes to a file rather than a pipe: a Wine process it
# starts that lives on (the prefix's services or desktop, when they had ended
# with the last program) would hold a pipe open and keep its reader waiting.
log=$(mktemp)
watch_pid=
trap 'rm -f "$log" "$log.ended"; [ -z "$watch_pid" ] || kill "$watch_pid" 2>/dev/null || true' EXIT

# The last line a test program prints, when it is one of its closing lines
# (QtTest's, or GoogleTest's for a pass or for failures); else nothing.
closing_line() {
    tr -d '\r' <"$1" | awk 'NF { last = $0 } END { print last }' |
        grep -e '^\*\*\*\*\*\*\*\*\* Finished testing of .* \*\*\*\*\*\*\*\*\*$' \
             -e '^\[  PASSED  \] [0-9]* tests*\.$' -e '^ *[0-9]* FAILED TESTS*$' || true
}
# The status the closing lines give: QtTest's last "Totals:" line with no
# failure, or GoogleTest's pass line with no failure listed.
results_status() {
    totals=$(tr -d '\r' <"$1" | grep '^Totals: ' | tail -n 1)
    case $(closing_line "$1") in
        '********* Finished testing of '*)
            case $totals in
                'Totals: '*' passed, 0 failed,'*) echo 0 ;;
                *) echo 1 ;;
            esac ;;
        '[  PASSED  ] '*)
            if grep -q '^\[  FAILED  \] ' "$1"; then echo 1; else echo 0; fi ;;
        *) echo 1 ;;
    esac
}
# Ends the Windows processes of this run, the launcher last, so that the
# runner sees its launcher end only when nothing of the run is left.
end_this_run() {
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$wine_pid" ] || continue
        if (tr '\0' '\n' <"$environ") 2>/dev/null | grep -qxF "WINE_RUN_MARK=$log"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    kill -KILL "$wine_pid" 2>/dev/null || true
}

# Runs the program once; sets status, and ended when it had to be ended.
run_once() {
    : >"$log"
    rm -f "$log.ended"
    # The Windows processes of this run are the Unix processes whose
    # environment holds this mark: the launcher and the program it starts.
    WINE_RUN_MARK=$log wine "$launcher" "$@" >"$log" 2>&1 &
    wine_pid=$!
    # Now and then under Wine a test program prints all its results and then
    # does not end (seen once in about three full runs: QtTest's closing lines
    # printed, then nothing until ctest's timeout). Once its output has ended
    # with its closing lines it gets 20 s to end; after that it is ended, said
    # so, and its results stand.
    (
        while kill -0 "$wine_pid" 2>/dev/null; do
            if [ -n "$(closing_line "$log")" ]; then
                size=$(wc -c <"$log")
                sleep 20
                kill -0 "$wine_pid" 2>/dev/null || exit 0
                # Output after the closing lines: the program is still at work.
                [ "$(wc -c <"$log")" = "$size" ] || continue
                : >"$log.ended"
                end_this_run
                exit 0
            fi
            sleep 1
        done
    ) &
    watch_pid=$!
    status=0
    wait "$wine_pid" 2>/dev/null || status=$?
    [ -f "$log.ended" ] || kill "$watch_pid" 2>/dev/null || true
    wait "$watch_pid" 2>/dev/null || true
    watch_pid=
    cat "$log"
    if [ -f "$log.ended" ]; then
        rm -f "$log.ended"
        status=$(results_status "$log")
        printf 'wine-run.sh: %s printed all its results but had not ended 20 s later; it was ended, its results stand (status %s)\n' "$program" "$status" >&2
    fi
}

# Under load Wine now and then fails to start a program at all (about one
# start in 300 during a full run; seen: the launcher ended within 0.2 s with a
# failure status and not a word, Wine's own messages being off). No test of
# ours ends silently: such a failure is said, with its status, and the
# program run once more; one that fails again fails the test.
run_once "$@"
if [ "$status" -ne 0 ] && [ ! -s "$log" ]; then
    printf 'wine-run.sh: %s ended with status %s without any output; running it once more\n' "$program" "$status" >&2
    run_once "$@"
fi
exit "$status"
