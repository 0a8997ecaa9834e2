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
# What names the test in the list of stalls: the program and its arguments.
test_id=$(basename "$program")${*:+ $*}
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
watch_pid='' tail_pid=''
trap 'rm -f "$log" "$log.ended" "$log.dbg" "$log.dbgout" "$log.stacks"; kill $watch_pid $tail_pid 2>/dev/null || true' EXIT

# The line every test program prints once all of its own teardown is done
# (destructors, static objects, joined threads; packaging/windows/teardown-mark.cpp).
teardown_re='^waybill-test: teardown done, exit status -\{0,1\}[0-9]\{1,\}$'
last_line() {
    tr -d '\r' <"$1" | awk 'NF { last = $0 } END { print last }'
}
# The last line a test program prints when it is one of its closing lines
# (QtTest's, or GoogleTest's for a pass or for failures); else nothing.
closing_line() {
    last_line "$1" |
        grep -e '^\*\*\*\*\*\*\*\*\* Finished testing of .* \*\*\*\*\*\*\*\*\*$' \
             -e '^\[  PASSED  \] [0-9]* tests*\.$' -e '^ *[0-9]* FAILED TESTS*$' || true
}
# Seconds of silence after the closing lines within which the program must
# have printed its teardown line, and after that line within which it must end.
teardown_grace=${WINE_RUN_TEARDOWN_GRACE:-60}
exit_grace=20

# Ends the Windows processes of this run, the launcher last, so that the
# runner sees its launcher end only when nothing of the run is left. The Wine
# server and the prefix's own programs (C:\windows\...) carry the mark too
# when this run's start had to start them; they serve every run and are kept.
end_this_run() {
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        [ "$pid" != "$wine_pid" ] || continue
        if (tr '\0' '\n' <"$environ") 2>/dev/null | grep -qxF "WINE_RUN_MARK=$log"; then
            case $( (tr '\0' '\n' <"/proc/$pid/cmdline") 2>/dev/null | head -n 1) in
                */wineserver* | [Cc]:\\[Ww][Ii][Nn][Dd][Oo][Ww][Ss]\\*) continue ;;
            esac
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    kill -KILL "$wine_pid" 2>/dev/null || true
}

# The stacks of every thread of the program (its Windows process id is in the
# launcher's started line), through winedbg: its threads first, then a
# backtrace of each; bounded, so that a debugger that hangs too cannot hold the
# run. Its output goes to a file, not a pipe, for the reason the log does.
print_stacks() {
    winpid=$(tr -d '\r' <"$log" | sed -n 's/^wine-env: started .* (process \([0-9]*\))$/\1/p' | head -n 1)
    if [ -z "$winpid" ]; then
        echo "(no stacks: the launcher did not say the program's process id)"
        return 0
    fi
    hex=$(printf '%08x' "$winpid")
    timeout -k 5 60 wine winedbg --command "info thread" "$winpid" </dev/null >"$log.dbgout" 2>&1 || true
    tr -d '\r' <"$log.dbgout" |
        awk -v p="$hex" '/^[0-9a-f]+ / { on = ($1 == p) } on && /^\t/ { print "bt 0x" $1 }' >"$log.dbg"
    if [ ! -s "$log.dbg" ]; then
        echo "(no stacks: winedbg listed no thread of process $winpid)"
        cat "$log.dbgout"
        return 0
    fi
    timeout -k 5 120 wine winedbg --file "Z:$(printf '%s' "$log.dbg" | tr / '\\\\')" "$winpid" </dev/null >"$log.dbgout" 2>&1 || true
    tr -d '\r' <"$log.dbgout"
}

# Runs the program once; sets status, and stall ("before" or "after" the
# teardown line) when it had to be ended.
run_once() {
    : >"$log"
    rm -f "$log.ended"
    stall=
    # The Windows processes of this run are the Unix processes whose
    # environment holds this mark: the launcher and the program it starts.
    WINE_RUN_MARK=$log wine "$launcher" "$@" >"$log" 2>&1 &
    wine_pid=$!
    # Shown as it comes, so that a program ended at ctest's timeout has its
    # output shown too.
    tail -n +1 -f --pid="$wine_pid" "$log" &
    tail_pid=$!
    # A program that has printed its closing lines must print its teardown
    # line within the teardown grace, and then end within 20 s; one that
    # stays silent instead is stalled: its threads' stacks are printed and
    # it is ended. Only a stall after the teardown line (in what Windows or
    # Wine do once the program is done) may be forgiven.
    (
        while kill -0 "$wine_pid" 2>/dev/null; do
            grace='' where=''
            if last_line "$log" | grep -q "$teardown_re"; then
                grace=$exit_grace where=after
            elif [ -n "$(closing_line "$log")" ]; then
                grace=$teardown_grace where=before
            fi
            if [ -n "$grace" ]; then
                size=$(wc -c <"$log")
                sleep "$grace"
                kill -0 "$wine_pid" 2>/dev/null || exit 0
                # Output since: the program is still at work.
                [ "$(wc -c <"$log")" = "$size" ] || continue
                {
                    printf 'wine-run.sh: the stacks of %s, silent for %s s %s its teardown line:\n' "$program" "$grace" "$where"
                    print_stacks
                } >"$log.stacks" 2>&1
                echo "$where" >"$log.ended"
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
    wait "$tail_pid" 2>/dev/null || true
    tail_pid=
    if [ -f "$log.ended" ]; then
        stall=$(cat "$log.ended")
        rm -f "$log.ended"
        cat "$log.stacks" >&2
    fi
}

# A forgiven stall is noted for the end of the Windows command
# (WAYBILL_STALL_LIST) and in a history kept in the cache folder: the same
# test (program and arguments) stalling a second time fails, as a fault of
# ours rather than Wine's.
history=${WAYBILL_STALL_HISTORY:-${WAYBILL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/waybillgen}/wine-stalls.txt}
note_stall() {
    id=$test_id earlier=''
    [ ! -f "$history" ] || earlier=$(awk -F '\t' -v id="$id" '$1 == id { print $2 }' "$history" | tail -n 1)
    mkdir -p "$(dirname "$history")"
    printf '%s\t%s\n' "$id" "$(date -u '+%Y-%m-%d %H:%M UTC')" >>"$history"
    if [ -n "${WAYBILL_STALL_LIST:-}" ]; then
        stacks=$(mktemp "${WAYBILL_STALL_LIST%.txt}-XXXXXX.stacks")
        cp "$log.stacks" "$stacks"
        printf '%s (status %s; stacks in %s)%s\n' "$id" "$status" "$stacks" \
            "${earlier:+; it stalled before, on $earlier: FAILED}" >>"$WAYBILL_STALL_LIST"
    fi
    if [ -n "$earlier" ]; then
        printf 'wine-run.sh: %s stalled at exit before (%s, noted in %s); a second stall fails\n' "$id" "$earlier" "$history" >&2
        status=1
    fi
}

# Under load Wine now and then fails to start a program at all (about one
# start in 300 during a full run; seen: the launcher ended within 0.2 s with a
# failure status and not a word, Wine's own messages being off). The launcher
# says when the program has started: a run without that line, and without a
# word from the launcher, ran nothing and is tried once more; a program that
# ran and failed is never run again.
run_once "$@"
if [ -z "$stall" ] && [ "$status" -ne 0 ] && ! grep -q '^wine-env: ' "$log"; then
    printf 'wine-run.sh: Wine did not start %s (status %s, no word from the launcher); running it once more\n' "$program" "$status" >&2
    run_once "$@"
fi
case $stall in
    after)
        status=$(last_line "$log" | sed -n 's/^waybill-test: teardown done, exit status //p')
        printf 'wine-run.sh: %s printed its teardown line but had not ended %s s later; it was ended, its teardown line stands (status %s)\n' "$program" "$exit_grace" "$status" >&2
        note_stall
        ;;
    before)
        printf 'wine-run.sh: %s printed its results but not its teardown line, and was silent for %s s: it hung in its teardown (stacks above); FAILED\n' "$program" "$teardown_grace" >&2
        status=1
        ;;
esac
exit "$status"
