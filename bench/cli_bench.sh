#!/usr/bin/env bash
# waybillgen-cli against GNU seq, side by side: 10^7 lines of 12 digits each
# (seq prints the plain integers, waybillgen-cli the SF numbers without their
# empty lines), then the other-couriers rule on as many lines; several rounds,
# the median of each, their ratio, and the peak resident memory of each.
#   usage: bench/cli_bench.sh [waybillgen-cli] [rounds]
# Run it on an otherwise idle machine; it is a benchmark, never a test.
set -euo pipefail

cli=${1:-build/release/src/cli/waybillgen-cli}
rounds=${2:-9}
[[ -x "$cli" ]] || { echo "no program at $cli (build it, or name it as the first argument)" >&2; exit 2; }
(( rounds >= 1 )) || { echo "rounds must be at least 1" >&2; exit 2; }

lines=10000000
seq_cmd=(seq 107346300968 107356300967)
sf_cmd=("$cli" sf 107346300968 "$lines" --no-blank-lines)
other_cmd=("$cli" other 717008790390 $((lines - 1)))

# The same lines from each, once, before any timing.
[[ "$("${seq_cmd[@]}" | wc -l)" == "$lines" ]] || { echo "seq did not give $lines lines" >&2; exit 1; }
[[ "$("${sf_cmd[@]}" | wc -l)" == "$lines" ]] || { echo "sf did not give $lines lines" >&2; exit 1; }
[[ "$("${other_cmd[@]}" | wc -l)" == "$lines" ]] || { echo "other did not give $lines lines" >&2; exit 1; }

# One run, output to /dev/null: "wall cpu" in microseconds (cpu = user + system).
run_once() {
    local TIMEFORMAT='%3R %3U %3S' times
    times=$( { time "$@" >/dev/null; } 2>&1 )
    awk -v t="$times" 'BEGIN { split(t, f, " "); printf "%d %d\n", f[1] * 1e6, (f[2] + f[3]) * 1e6 }'
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Peak resident set size in KiB.
peak_kib() {
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1
    elif command -v python3 >/dev/null; then
        python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
    else
        echo "n/a"
    fi
}

declare -a w_seq w_sf w_other c_seq c_sf c_other
for ((round = 1; round <= rounds; ++round)); do
    # Interleaved, so a change in the machine's load touches all three alike.
    read -r w c < <(run_once "${seq_cmd[@]}"); w_seq+=("$w"); c_seq+=("$c")
    read -r w c < <(run_once "${sf_cmd[@]}"); w_sf+=("$w"); c_sf+=("$c")
    read -r w c < <(run_once "${other_cmd[@]}"); w_other+=("$w"); c_other+=("$c")
done

med() { printf '%s\n' "$@" | median; }
ms() { awk -v us="$1" 'BEGIN { printf "%.1f ms", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "$lines lines of 12 digits each to /dev/null; median of $rounds rounds"
printf '  %-56s %11s %11s %14s\n' "" "wall" "cpu" "peak RSS"
row() { # label, wall times, cpu times (as names of arrays), command...
    local label=$1
    local -n walls=$2 cpus=$3
    shift 3
    printf '  %-56s %11s %11s %10s KiB\n' "$label" "$(ms "$(med "${walls[@]}")")" "$(ms "$(med "${cpus[@]}")")" \
        "$(peak_kib "$@")"
}
row "${seq_cmd[*]}" w_seq c_seq "${seq_cmd[@]}"
row "waybillgen-cli sf 107346300968 $lines --no-blank-lines" w_sf c_sf "${sf_cmd[@]}"
row "waybillgen-cli other 717008790390 $((lines - 1))" w_other c_other "${other_cmd[@]}"
echo "  seq / waybillgen-cli sf:    $(ratio "$(med "${w_seq[@]}")" "$(med "${w_sf[@]}")") x wall," \
    "$(ratio "$(med "${c_seq[@]}")" "$(med "${c_sf[@]}")") x cpu"
echo "  seq / waybillgen-cli other: $(ratio "$(med "${w_seq[@]}")" "$(med "${w_other[@]}")") x wall," \
    "$(ratio "$(med "${c_seq[@]}")" "$(med "${c_other[@]}")") x cpu"
