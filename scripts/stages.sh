# shellcheck shell=bash
# Sourced by dev.sh, windows.sh and .ci/run: the stages of a test command.
# A command runs in two processes: the outer one installs what is missing,
# then starts the command's own steps once more in a child bounded by what is
# left of the command's time limit, and at the end says the stage a failure
# ended in and closes with one line, "N passed, N failed" (", N skipped" when
# any were), over all the ctest runs of the command.
#
#   stages_start <results dir>  (outer) empties the folder the child reports to
#   stage <name>                names the stage now running, printed with the time
#   run_ctest <ctest args...>   ctest that errs on finding no tests, its results kept
#   run_within_limit <cmd...>   (outer) the child, ended with its whole process
#                               group when WAYBILL_DEADLINE (seconds since the epoch) passes
#   stages_end <name> <status>  (outer) how it ended, then the closing line
#   stages_count <dir> <status> prints "passed failed skipped" of one command's runs
#
# A failure that leaves no failed test behind (a build that fails, ctest
# finding no tests, the fuzzing, the time limit) counts as one failed, so that
# the closing line says "0 failed" only when the command ends with status 0.

export WAYBILL_STARTED=${WAYBILL_STARTED:-$(date +%s)}
stages_started=$WAYBILL_STARTED

stages_start() {
    export WAYBILL_RESULTS_DIR
    WAYBILL_RESULTS_DIR=$(mkdir -p "$1" && cd "$1" && pwd)
    rm -f "$WAYBILL_RESULTS_DIR"/*.xml "$WAYBILL_RESULTS_DIR"/*.status "$WAYBILL_RESULTS_DIR"/*.running \
          "$WAYBILL_RESULTS_DIR"/stage
}

stage() {
    echo "== $* (at $(( $(date +%s) - stages_started )) s)" >&2
    [[ -z "${WAYBILL_RESULTS_DIR:-}" ]] || printf '%s\n' "$*" >"$WAYBILL_RESULTS_DIR/stage"
}

run_ctest() {
    local dir=${WAYBILL_RESULTS_DIR:?run_ctest needs stages_start first} n base status=0
    n=$(find "$dir" -maxdepth 1 -name '*.running' | wc -l)
    base=$dir/$(printf '%02d' $((n + 1)))
    # A run that never ends (the time limit) is known by its .running file.
    cat "$dir/stage" >"$base.running" 2>/dev/null || : >"$base.running"
    ctest --no-tests=error --output-junit "$base.xml" "$@" || status=$?
    echo "$status" >"$base.status"
    return "$status"
}

run_within_limit() {
    local left=$(( ${WAYBILL_DEADLINE:?} - $(date +%s) ))
    (( left > 0 )) || left=1
    # timeout runs the command in a process group of its own and ends that
    # group; Ctrl+C or a TERM to this shell is handed on to it. Nothing in the
    # child reads the terminal (installing, which may ask for sudo's password,
    # is done before).
    timeout -k 30 "$left" "$@" </dev/null &
    local pid=$!
    # shellcheck disable=SC2064 # the pid is meant to be fixed now
    trap "kill -INT $pid 2>/dev/null" INT
    # shellcheck disable=SC2064
    trap "kill -TERM $pid 2>/dev/null" TERM HUP
    limit_status=0
    wait "$pid" || limit_status=$?
    # A trapped signal ends the first wait early: wait for the child itself.
    while kill -0 "$pid" 2>/dev/null; do
        limit_status=0
        wait "$pid" || limit_status=$?
    done
    trap - INT TERM HUP
    if (( (limit_status == 124 || limit_status == 137) && $(date +%s) >= WAYBILL_DEADLINE )); then
        limit_timed_out=1
    else
        limit_timed_out=
    fi
}

stages_count() {
    local dir=$1 status=$2 passed=0 failed=0 skipped=0 running base counts p f s
    for running in "$dir"/*.running; do
        [[ -e "$running" ]] || continue
        base=${running%.running}
        if [[ ! -f "$base.status" || ! -f "$base.xml" ]]; then
            failed=$((failed + 1)) # ended before it could report
            continue
        fi
        # ctest's JUnit: a test that ran is "run" or "fail"; "notrun" is a
        # skip only when the test asked for it (SKIP_RETURN_CODE,
        # SKIP_REGULAR_EXPRESSION), else a test that could not start or whose
        # fixture failed, which ctest counts as failed; "disabled" is skipped.
        counts=$(awk '
            /^[[:space:]]*<testcase / {
                if (pending) failed++
                pending = 0
                if ($0 ~ /status="run"/) passed++
                else if ($0 ~ /status="fail"/) failed++
                else if ($0 ~ /status="disabled"/) skipped++
                else pending = 1
                next
            }
            pending && /<skipped message="SKIP_/ { skipped++; pending = 0; next }
            pending && /<skipped / { failed++; pending = 0; next }
            END { if (pending) failed++; print passed + 0, failed + 0, skipped + 0 }' "$base.xml")
        read -r p f s <<<"$counts"
        # ctest failed without a failed test: no test matched, or an error of its own.
        (( $(cat "$base.status") == 0 || f > 0 )) || f=1
        passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
    done
    (( status == 0 || failed > 0 )) || failed=1
    echo "$passed $failed $skipped"
}

summary_line() { # passed failed skipped
    local line="$1 passed, $2 failed"
    (( $3 == 0 )) || line+=", $3 skipped"
    echo "$line"
}

stages_end() {
    local name=$1 status=$2 where=
    [[ ! -f "$WAYBILL_RESULTS_DIR/stage" ]] || where=$(cat "$WAYBILL_RESULTS_DIR/stage")
    local after="after $(( $(date +%s) - stages_started )) s"
    if [[ -n "${limit_timed_out:-}" ]]; then
        echo "$name: FAILED: its time limit ran out in the stage \"$where\" ($after); its output is above" >&2
    elif (( status != 0 )); then
        echo "$name: FAILED in the stage \"$where\" (exit status $status, $after); its output is above" >&2
    fi
    # shellcheck disable=SC2046
    summary_line $(stages_count "$WAYBILL_RESULTS_DIR" "$status")
}
