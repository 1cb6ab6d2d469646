#!/usr/bin/env bash
# Times the admin tool's diff and restore on the benchmark's register, side
# by side with the raw cost of the same file work (dd) and with sqldiff
# (Debian package sqlite3-tools) comparing the same two registers exported
# to SQLite. bench/run.sh runs it in the same run, on the registers it has
# set up:
#
#   bench/restore_diff.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# FULL_DIR and EMPTY_DIR hold the large register and an empty one. diff
# compares the large register with a copy in which 1% of the records
# differ (every hundredth record's name changed); restore puts that copy
# back in place of the large register. Every figure is the median of ROUNDS
# runs less the median of the same runs on empty registers (start-up); peak
# memory is the largest over the rounds. TEXT is not used.
set -euo pipefail

(($# == 6)) || { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 empty=$2 scratch=$3 build=$4 rounds=$5
admin=$build/prisoner-record-admin

# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

need_built "$admin"
need_time
command -v sqldiff >/dev/null || fail "sqldiff is needed (Debian package sqlite3-tools)"
count=$(records_in "$full/filename")
need_free "$scratch" $((8 * count * record_size))

# measured_ending NAME STATUS COMMAND...: measured, with the exit status
# it must end with (diff ends with 1 when the registers differ).
measured_ending() {
    run_measured "${@:3}"
    ((status == $2)) || failed "$1"
    note_time "$1" "$elapsed_us"
    note_peak "$1" "$peak_kib"
}

# ---------------------------------------------------------------------------
# The registers: OLD is the large one, NEW a copy with every hundredth
# record's name changed, made through the tool's own CSV export and import.

old=$full/filename
mkdir "$scratch/changed" "$scratch/restore" "$scratch/restore-empty"
expected_changed=$(write_changed_copy "$admin" "$full" "$scratch/changed")
new=$scratch/changed/filename
empty_old=$empty/filename
: >"$scratch/empty-new"

echo "Exporting both to SQLite for sqldiff..."
for side in old new; do
    dir=$full
    [[ $side == old ]] || dir=$scratch/changed
    "$admin" -C "$dir" export --format sqlite -o "$scratch/$side.db" 2>/dev/null
    "$admin" -C "$empty" export --format sqlite -o "$scratch/$side-empty.db" 2>/dev/null
done

# Once, untimed: each does what it says.
summary=$("$admin" diff --summary "$old" "$new" || true)
[[ $summary == "0 added, 0 removed, $expected_changed changed" ]] || fail "diff said: $summary"
changes=$(sqldiff "$scratch/old.db" "$scratch/new.db" | wc -l)
((changes == expected_changed)) || fail "sqldiff gave $changes changes, not $expected_changed"

# restore_round DIR REGISTER BACKUP NAME: a fresh copy of REGISTER as DIR's
# register (not timed), then the restore of BACKUP timed; the kept copy goes.
restore_round() {
    cp "$2" "$1/filename"
    sync "$1/filename"
    cd "$1"
    measured "$4" "$admin" restore "$3"
    cd "$scratch"
    rm -f "$1"/filename.before-restore-*
}

for ((round = 1; round <= rounds; round++)); do
    echo "Diff and restore round $round of $rounds..."
    measured read sh -c "dd if='$old' of=/dev/null bs=1M 2>/dev/null; dd if='$new' of=/dev/null bs=1M 2>/dev/null"
    measured read.base sh -c "dd if='$empty_old' of=/dev/null bs=1M 2>/dev/null; dd if='$scratch/empty-new' of=/dev/null bs=1M 2>/dev/null"
    measured_ending diff 1 "$admin" diff "$old" "$new" >/dev/null
    measured diff.base "$admin" diff "$empty_old" "$scratch/empty-new" >/dev/null
    measured sqldiff sqldiff "$scratch/old.db" "$scratch/new.db" >/dev/null
    measured sqldiff.base sqldiff "$scratch/old-empty.db" "$scratch/new-empty.db" >/dev/null
    measured copy dd if="$new" of="$scratch/copy" bs=1M conv=fsync
    rm -f "$scratch/copy"
    measured copy.base dd if="$scratch/empty-new" of="$scratch/copy" bs=1M conv=fsync
    rm -f "$scratch/copy"
    restore_round "$scratch/restore" "$old" "$new" restore
    restore_round "$scratch/restore-empty" "$scratch/empty-new" "$scratch/empty-new" restore.base
done
rm -rf "$scratch/restore" "$scratch/restore-empty" "$scratch/changed" "$scratch"/*.db "$scratch/empty-new"

read_us=$(figure read)
copy_us=$(figure copy)
echo
echo "diff and restore on $count records, 1% of them changed; median of $rounds rounds; times in ms."
echo "Raw: read both registers (dd bs=1M) $(ms "$read_us"); copy one with fsync (dd conv=fsync)" \
    "$(ms "$copy_us")."
echo
{
    printf 'command\ttime\traw cost\traw\ttarget\tpeak MiB\tempty MiB\n'
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "diff" "$(figure diff)" "read both" "$read_us" 1.00 "${peak[diff]}" "${peak[diff.base]}" \
        "sqldiff, SQLite" "$(figure sqldiff)" "read both" "$read_us" - "${peak[sqldiff]}" "${peak[sqldiff.base]}" \
        "restore" "$(figure restore)" "copy" "$copy_us" 2.30 "${peak[restore]}" "${peak[restore.base]}"
} | ratio_table 16 9
result_records=$count
result_row diff ours "$(figure diff)"
result_row diff 'dd read' "$read_us"
result_row diff sqldiff "$(figure sqldiff)"
result_row restore ours "$(figure restore)"
result_row restore 'dd copy, fsync' "$copy_us"
echo "diff writes its text to /dev/null; sqldiff compares the two registers' SQLite exports by rowid."
echo "restore's target: 1.3 times one copy with fsync for the backup's records, plus one more"
echo "for the kept copy of the register it replaces: 2.30 copies."
