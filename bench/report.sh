#!/usr/bin/env bash
# Times the admin tool's report summary on the benchmark's register against
# a raw read of the same file with dd, with its peak memory. bench/run.sh
# runs it in the same run, on the registers it has set up:
#
#   bench/report.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# Every figure is the best of ROUNDS runs on the large register less the
# best of the same runs on the empty one (start-up). TEXT is not used.
set -euo pipefail

(($# == 6)) || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 empty=$2 scratch=$3 build=$4 rounds=$5
admin=$build/prisoner-record-admin
record_size=386
today=2030-01-01

fail() {
    echo "report.sh: $*" >&2
    exit 1
}

[[ -x $admin ]] || fail "$admin is missing; build first (make)"
count=$(($(stat -c %s "$full/filename") / record_size))

now_us() {
    local t=$EPOCHREALTIME
    echo "${t/./}"
}

declare -A best peak

timed() {
    local dir=$1 name=$2 start end status=0
    shift 2
    cd "$dir"
    start=$(now_us)
    /usr/bin/time -f %M -o "$scratch/report.peak" "$@" >/dev/null 2>"$scratch/report.err" || status=$?
    end=$(now_us)
    cd "$scratch"
    ((status == 0)) || fail "$name ended with status $status: $(cat "$scratch/report.err")"
    local elapsed=$((end - start)) kib
    kib=$(tail -n 1 "$scratch/report.peak")
    ((${best[$name]:-0} > 0 && ${best[$name]:-0} <= elapsed)) || best[$name]=$elapsed
    ((${peak[$name]:-0} >= kib)) || peak[$name]=$kib
}

figure() {
    echo $((best[$1] - best[$1.base]))
}

# Once, untimed: the summary counts every record.
records=$("$admin" -C "$full" report summary --today "$today" --format csv | sed -n 's/^records,"",\([0-9]*\)\r$/\1/p')
((records == count)) || fail "report summary counted '$records' records, not $count"

for ((round = 1; round <= rounds; round++)); do
    echo "Report round $round of $rounds..."
    for side in full empty; do
        dir=${!side} suffix=
        [[ $side == full ]] || suffix=.base
        timed "$dir" "read$suffix" dd if=filename of=/dev/null bs=1M
        timed "$dir" "summary$suffix" "$admin" report summary --today "$today"
        timed "$dir" "counts$suffix" "$admin" report counts --by pri_name --today "$today"
    done
done

read_us=$(figure read)
echo
echo "report on $count records; best of $rounds rounds; times in ms."
echo "Raw: read once (dd bs=1M) $(awk -v u="$read_us" 'BEGIN { printf "%.1f", u / 1000 }')."
echo
{
    printf 'command\ttime\traw cost\traw\ttarget\tpeak MiB\tempty MiB\n'
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "report summary" "$(figure summary)" read "$read_us" 3.00 "${peak[summary]}" "${peak[summary.base]}" \
        "counts --by name" "$(figure counts)" read "$read_us" - "${peak[counts]}" "${peak[counts.base]}"
} | awk -F '\t' '
    NR == 1 { printf "%-18s %9s  %-8s %9s %6s %6s %9s %9s %9s\n", $1, $2, $3, $4, "ratio", $5, $6, $7, "extra MiB"; next }
    {
        ratio = $4 > 0 ? sprintf("%.2f", $2 / $4) : "-"
        printf "%-18s %9.1f  %-8s %9.1f %6s %6s %9.1f %9.1f %+9.1f\n",
               $1, $2 / 1000, $3, $4 / 1000, ratio, $5, $6 / 1024, $7 / 1024, ($6 - $7) / 1024
    }'
echo "counts --by pri_name: $("$admin" -C "$full" report counts --by pri_name --format csv | tail -n +2 | wc -l) distinct names."
