#!/bin/sh
# The Wine runner with a program that does not end (windows_stuck.exe):
#   windows-stuck.sh after-passed|after-failed|before|twice|timeout <scratch dir> \
#       <wine-run.sh> <prefix> <DLL dirs> <windows_stuck.exe>
# after-*: stalled after its teardown line, it is ended with the line's status;
# before: stalled in its teardown, it fails; twice: the same test stalling a
# second time fails; timeout: ctest's timeout ends the runner and with it the
# program. Every case prints the program's stacks (but timeout), and no process
# of the program may be left afterwards.
set -eu
case=$1 work=$2 runner=$3 prefix=$4 dlls=$5 program=$6
rm -rf "$work"
mkdir -p "$work"
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
# These stalls are meant: kept out of the list of the Windows command and out
# of the history in the cache folder.
unset WAYBILL_STALL_LIST
export WAYBILL_STALL_HISTORY="$work/history.txt"
export WINE_RUN_TEARDOWN_GRACE=10
# The run's own word, so that only its processes are looked for.
token=run-$$-$case

run() { # arguments of the program; sets status, output in $work/out
    status=0
    "$runner" "$prefix" "$dlls" "$program" "$@" "$token" >"$work/out" 2>&1 || status=$?
    cat "$work/out"
}
expect() { # status, pattern...
    [ "$status" -eq "$1" ] || fail "the runner ended with status $status, not $1"
    shift
    for pattern in "$@"; do
        grep -q -e "$pattern" "$work/out" || fail "no \"$pattern\" in its output"
    done
}
# The program's processes: the Unix processes whose command line names it with this run's word.
left() {
    for cmdline in /proc/[0-9]*/cmdline; do
        (tr '\0' ' ' <"$cmdline") 2>/dev/null | grep -F "windows_stuck.exe" | grep -F -e "$token" || true
    done
}
expect_gone() {
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        [ -n "$(left)" ] || return 0
        sleep 1
    done
    fail "the program is still running: $(left)"
}

case $case in
    after-passed)
        run after passed
        expect 0 "its teardown line stands (status 0)" "^Backtrace:"
        ;;
    after-failed)
        run after failed
        expect 1 "its teardown line stands (status 1)" "^Backtrace:"
        ;;
    before)
        run before
        expect 1 "it hung in its teardown" "^Backtrace:"
        ;;
    twice)
        run after passed
        expect 0 "its teardown line stands (status 0)"
        run after passed
        expect 1 "a second stall fails"
        ;;
    timeout)
        # ctest's own timeout, as in a test run: it ends the runner and the
        # launcher (the Unix processes it started), the job the program's.
        mkdir -p "$work/ctest"
        cat >"$work/ctest/CTestTestfile.cmake" <<EOT
add_test(hang "$runner" "$prefix" "$dlls" "$program" hang "$token")
set_tests_properties(hang PROPERTIES TIMEOUT 20)
EOT
        status=0
        ctest --test-dir "$work/ctest" --output-on-failure >"$work/out" 2>&1 || status=$?
        cat "$work/out"
        expect 8 "Timeout" "hanging before any result"
        ;;
    *) fail "no case $case" ;;
esac
expect_gone
rm -rf "$work"
echo "PASS: $case"
