#!/usr/bin/env bash
# Times the history's watcher on the benchmark's register beside the
# program's own add, edit and deletion, and sets its work per step against
# the raw cost of reading the register once (dd). bench/run.sh runs it in
# the same run, on the registers it has set up:
#
#   bench/watch.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# FULL_DIR and EMPTY_DIR hold the large register and an empty one, each
# with the login bench/run.sh set; TEXT is not used. A watcher records the
# first state of each register, is stopped and started again (it then
# loads the state it recorded), and each round adds a record, edits it and
# deletes it, through the program in scripted mode, on both registers.
# For each change: how long after it (the register's status change time:
# its write, or the deletion's rename) the step is in the history, the
# watcher's processor time for it (the median of the rounds, less the same
# on the empty register), and in the end the watcher's peak memory, how
# much the history grew per step and how soon it stops on SIGTERM.
# At most 11 rounds.
set -euo pipefail

(($# == 6)) || { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 empty=$2 scratch=$3 build=$4 rounds=$5
((rounds <= 11)) || rounds=11
admin=$build/prisoner-record-admin
program=$build/prisoner-record

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

need_built "$admin" "$program"
need_sqlite3
count=$(records_in "$full/filename")
# The history (its images and its write-ahead log while the first step is
# written) and the deletion's temp.
need_free "$scratch" $((4 * count * record_size))

new_id=W0000001
watch_dir=$scratch/watch
mkdir -p "$watch_dir"

# The program's scripts (bench/lib.sh): a new record added, its phone
# number edited (a new one each round), and it deleted.
write_add_script "$watch_dir/add" "$new_id"
write_delete_script "$watch_dir/delete" "$new_id"

# ---------------------------------------------------------------------------
# A watcher of each register.

declare -A watcher=()

last_step() {  # register-directory
    sqlite3 -readonly "$1/history.db" 'SELECT coalesce(max(step), 0) FROM steps' 2>/dev/null || echo 0
}

# start_watcher REGISTER: started, and waited for until it watches; sets
# started_us, when it began.
start_watcher() {
    local register=$1 i
    : >"$watch_dir/said"
    started_us=$(now_us)
    (cd "$register" && exec "$admin" watch 2>"$watch_dir/said") &
    watcher[$register]=$!
    for ((i = 0; i < 12000; i++)); do
        grep -q 'watching filename' "$watch_dir/said" && return 0
        kill -0 "${watcher[$register]}" 2>/dev/null || fail "the watcher stopped: $(cat "$watch_dir/said")"
        sleep 0.01
    done
    fail "the watcher of $register did not start within two minutes"
}

# stop_watcher REGISTER: SIGTERM, and waited for until it has ended; sets
# stop_us, how long that took.
stop_watcher() {
    local stop_from
    stop_from=$(now_us)
    kill -TERM "${watcher[$1]}"
    wait "${watcher[$1]}" || fail "the watcher of $1 did not stop with status 0"
    stop_us=$(($(now_us) - stop_from))
    unset "watcher[$1]"
}

stop_all() {
    local register
    for register in "${!watcher[@]}"; do stop_if_running "${watcher[$register]}"; done
    wait 2>/dev/null || true
}
trap stop_all EXIT

cpu_ns() {  # pid: the processor time it has used
    awk '{print $1}' "/proc/$1/schedstat"
}

peak_kib() {  # pid
    awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

stepped_past() {  # register-directory step
    (($(last_step "$1") > $2))
}

# change REGISTER NAME: runs the program's script NAME in the register
# and waits for the step it makes; notes the step's delay after the
# register's change and the watcher's processor time for it. The history
# is looked at while the program runs, so that its delay is not taken for
# the watcher's.
change() {
    local register=$1 name=$2 before cpu_before
    local pid=${watcher[$register]}
    before=$(last_step "$register")
    cpu_before=$(cpu_ns "$pid")
    time_change "$program" "$register" "$watch_dir/$name" "$name on $register" stepped_past "$register" "$before"
    # The watcher is done once its processor time stops growing.
    local cpu_now=0 cpu_then=-1
    while ((cpu_now != cpu_then)); do
        cpu_then=$cpu_now
        sleep 0.05
        cpu_now=$(cpu_ns "$pid")
    done
    local tag=$name
    [[ $register == "$full" ]] || tag=$name.base
    note_time "cpu.$tag" $(((cpu_now - cpu_before) / 1000))
    ((${delay[$tag]:-0} >= delay_us)) || delay[$tag]=$delay_us
}

# The bytes the history's pages hold (SQLite's dbstat: the payload of every
# page; pages are 64 KiB, so whole pages would hide a step).
used_bytes() {
    sqlite3 -readonly "$full/history.db" 'SELECT sum(payload) FROM dbstat'
}

# ---------------------------------------------------------------------------

declare -A delay=()
operations=(add edit delete)

# The first step, a few times, in turn with a raw copy of the register with
# fsync (dd), which it is set against: the history it writes holds the whole
# register.
first_rounds=$((rounds < 5 ? rounds : 5))
echo "The watcher's first step on $count records (the whole register into a new history), $first_rounds times..."
first_full_peak=0 first_empty_peak=0
for ((round = 1; round <= first_rounds; round++)); do
    for register in "$full" "$empty"; do
        rm -f "$register"/history.db*
        start_watcher "$register"
        first_us=$(($(now_us) - started_us))
        first_peak=$(peak_kib "${watcher[$register]}")
        stop_watcher "$register"
        if [[ $register == "$full" ]]; then
            note_time first "$first_us"
            first_stop_us=$stop_us
            ((first_full_peak >= first_peak)) || first_full_peak=$first_peak
            first_history_bytes=$(stat -c %s "$register/history.db")
        else
            note_time first.base "$first_us"
            ((first_empty_peak >= first_peak)) || first_empty_peak=$first_peak
        fi
    done
    timed copy dd if="$full/filename" of="$watch_dir/copy" bs=1M conv=fsync
    rm -f "$watch_dir/copy"
    timed copy.base dd if="$empty/filename" of="$watch_dir/copy" bs=1M conv=fsync
    rm -f "$watch_dir/copy"
done

# Started again: each loads the state it recorded.
start_watcher "$full"
load_us=$(($(now_us) - started_us))
start_watcher "$empty"
used_before=$(used_bytes)
steps_before=$(last_step "$full")

for ((round = 1; round <= rounds; round++)); do
    echo "Watch round $round of $rounds..."
    timed read dd if="$full/filename" of=/dev/null bs=1M
    timed read.base dd if="$empty/filename" of=/dev/null bs=1M
    write_edit_script "$watch_dir/edit" "$new_id" "+44 7$(printf %09d "$round")"
    for register in "$full" "$empty"; do
        for name in "${operations[@]}"; do change "$register" "$name"; done
    done
done

used_after=$(used_bytes)
steps_made=$(($(last_step "$full") - steps_before))
((steps_made == 3 * rounds)) || fail "$steps_made steps for $((3 * rounds)) changes"
full_peak=$(peak_kib "${watcher[$full]}")
empty_peak=$(peak_kib "${watcher[$empty]}")
# Idle now, with its log read by sqlite3 all through the rounds.
stop_watcher "$full"
idle_stop_us=$stop_us
stop_watcher "$empty"
history_bytes=$(stat -c %s "$full/history.db")

# A large step while a reader holds the write-ahead log back (as log may,
# or the polls above): every record removed at once, the reader gone once
# the step is recorded, the watcher left idle for six seconds (longer
# than its longest pause before it folds the log again), then stopped.
# The register is put back after.
ln "$full/filename" "$watch_dir/original"
: >"$watch_dir/none"
start_watcher "$full"
coproc reader { sqlite3 -readonly "$full/history.db"; }
echo "BEGIN; SELECT count(*) FROM steps;" >&"${reader[1]}"
read -r _ <&"${reader[0]}"
before=$(last_step "$full")
mv "$watch_dir/none" "$full/filename"
for ((i = 0; i < 12000; i++)); do
    stepped_past "$full" "$before" && break
    sleep 0.01
done
stepped_past "$full" "$before" || fail "the step of the changed copy was not recorded within two minutes"
echo "COMMIT;" >&"${reader[1]}"
exec {reader[1]}>&-
wait "$reader_PID"
sleep 6
stop_watcher "$full"
held_stop_us=$stop_us
mv "$watch_dir/original" "$full/filename"
rm -f "$full"/history.db* "$empty"/history.db*
rm -rf "$watch_dir"

read_us=$(figure read)
echo
echo "watch on $count records; median of $rounds rounds; times in ms."
echo "Raw: read the register once (dd bs=1M) $(ms "$read_us")."
register_bytes=$(stat -c %s "$full/filename")
echo "The first step (the whole register into a new history), median of $first_rounds: $(ms "$(figure first)") ms" \
    "(the empty register's $(ms "$(median first.base)") ms taken off), against a copy with fsync (dd conv=fsync)" \
    "of $(ms "$(figure copy)") ms: ratio $(awk -v t="$(figure first)" -v r="$(figure copy)" 'BEGIN { if (r > 0) printf "%.2f", t / r; else printf "-" }')" \
    "(target 3.00); peak $(awk -v k="$first_full_peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB" \
    "(empty register: $(awk -v k="$first_empty_peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB)."
echo "The history after the first step: $((first_history_bytes / 1000000)) MB, $(awk -v h="$first_history_bytes" -v r="$register_bytes" 'BEGIN { if (r > 0) printf "%.2f", h / r; else printf "-" }')" \
    "times the register (target 1.10); after the rounds $((history_bytes / 1000000)) MB." \
    "Started again, loading the state: $(ms "$load_us") ms."
echo
{
    printf 'change\tcpu\traw\ttarget\tdelay\n'
    for name in "${operations[@]}"; do
        printf '%s\t%s\t%s\t%s\t%s\n' "watch $name" "$(figure "cpu.$name")" "$read_us" 2.00 "${delay[$name]}"
    done
} | awk -F '\t' '
    NR == 1 { printf "%-14s %13s %9s %6s %6s %16s\n", $1, "work per step", "read", "ratio", $4, "in history after"; next }
    {
        ratio = $3 > 0 ? sprintf("%.2f", $2 / $3) : "-"
        printf "%-14s %13.1f %9.1f %6s %6s %13.0f ms\n", $1, $2 / 1000, $3 / 1000, ratio, $4, $5 / 1000
    }'
echo "Peak memory of the watcher over the rounds: $(awk -v k="$full_peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB," \
    "$(awk -v k="$empty_peak" 'BEGIN { printf "%.1f", k / 1024 }') MiB watching the empty register" \
    "($(awk -v a="$full_peak" -v b="$empty_peak" 'BEGIN { printf "%+.1f", (a - b) / 1024 }') MiB;" \
    "target: at most +$(awk -v n="$count" 'BEGIN { printf "%.1f", 64 * n / 1000000 }'), 64 MiB a million records)."
echo "The history grew by $(((used_after - used_before) / steps_made)) bytes a step over $steps_made steps" \
    "(the bytes its pages hold; a record is $record_size bytes)."
result_records=$count
result_row 'watch, first step' ours "$(figure first)"
result_row 'watch, first step' 'dd copy, fsync' "$(figure copy)"
result_row 'watch, an edit' ours "$(figure cpu.edit)"
result_row 'watch, an edit' 'dd read' "$read_us"
echo "Stopped by SIGTERM with no step in hand: $(ms "$first_stop_us") ms right after its first step," \
    "$(ms "$idle_stop_us") ms after the rounds, $(ms "$held_stop_us") ms after a step removing every record" \
    "while a reader held the log back (target: 100 ms)."
echo "work per step: the watcher's processor time for the change, less the same on the empty register;"
echo "in history after: the longest over the rounds from the register's change (its last write, or the"
echo "deletion's rename: the status change time) to the step being readable in the history."
