#!/usr/bin/env bash
# Times the admin tool's check, find, backup and report summary on the
# benchmark's register, side by side with the raw cost of the same file
# work (dd) and with sqlite3 doing find's job on the same rows in its own
# table. bench/run.sh
# runs it in the same run, on the registers it has set up:
#
#   bench/admin.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# FULL_DIR and EMPTY_DIR hold the large register and an empty one; every
# figure is the median of ROUNDS runs on the large one less the median of the
# same runs on the empty one (start-up). TEXT is looked for by find; it
# must be stored in exactly one record. find is also timed with two texts
# past ASCII: TEXT with an accent on its first letter, which folds to TEXT
# (found once), and a Greek word stored nowhere, which stays past ASCII
# when folded (so only the fields past ASCII are looked at; found none).
set -euo pipefail

(($# == 6)) || { sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 empty=$2 scratch=$3 build=$4 rounds=$5 text=$6
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
admin=$build/prisoner-record-admin
# TEXT's first letter with a combining acute accent, and a Greek word.
accented=${text:0:1}$'\xcc\x81'${text:1}
greek=$'\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1'

need_built "$admin"
need_time
need_sqlite3
count=$(records_in "$full/filename")
# The copies and sqlite3's table.
need_free "$scratch" $((4 * count * record_size))

# timed_in DIR NAME COMMAND...: runs the command in DIR with its output
# thrown away, and notes its time and the peak memory under NAME.
timed_in() {
    local dir=$1 name=$2
    shift 2
    cd "$dir"
    run_measured "$@" >/dev/null
    cd "$scratch"
    # find finds nothing on the empty register: status 1 there is its answer
    # (and anywhere when the caller sets finds_none=yes).
    [[ $status == 0 || ($status == 1 && ($dir == "$empty" || ${finds_none:-} == yes)) ]] || failed "$name"
    note_time "$name" "$elapsed_us"
    note_peak "$name" "$peak_kib"
}

# ---------------------------------------------------------------------------
# sqlite3's table: the same rows, all eighteen fields as TEXT, loaded from
# find's own CSV of every record.

echo "Loading the same $count records into sqlite3's own table..."
"$admin" -C "$full" find --format csv '' >"$scratch/all.csv"
columns=$(sed -n '1s/\r$//p' "$scratch/all.csv")
like_all=$(tr ',' '\n' <<<"$columns" | sed "s/.*/& LIKE '%$text%'/" | paste -sd '|' | sed 's/|/ OR /g')
query="SELECT * FROM prisoners WHERE $like_all;"
for dir in "$full" "$empty"; do
    rm -f "$dir/prisoners.db"
    sqlite3 -batch "$dir/prisoners.db" "CREATE TABLE prisoners ($(sed 's/,/ TEXT,/g' <<<"$columns") TEXT);"
done
sqlite3 -batch "$full/prisoners.db" ".import --csv --skip 1 $scratch/all.csv prisoners"
rm -f "$scratch/all.csv"
rows=$(sqlite3 -batch "$full/prisoners.db" 'SELECT count(*) FROM prisoners;')
((rows == count)) || fail "sqlite3's table holds $rows rows, not $count"

# ---------------------------------------------------------------------------
# Once, untimed: each command does what it says.

cd "$full"
"$admin" check >"$scratch/check.out" || fail "check found problems: $(head -n 3 "$scratch/check.out")"
[[ $(cat "$scratch/check.out") == "$count records, 0 problems" ]] || fail "check said: $(cat "$scratch/check.out")"
found=$("$admin" find "$text" | wc -l)
((found == 1)) || fail "find $text found $found records, not 1"
found=$("$admin" find "$accented" | wc -l)
((found == 1)) || fail "find $accented found $found records, not 1"
found=$("$admin" find "$greek" | wc -l) || true
((found == 0)) || fail "find $greek found $found records, not none"
found=$(sqlite3 -batch prisoners.db "$query" | wc -l)
((found == 1)) || fail "sqlite3 found $found rows holding $text, not 1"
"$admin" backup "$scratch/backup" 2>/dev/null
cmp -s filename "$scratch/backup" || fail "the backup differs from the register"
rm -f "$scratch/backup"
# The summary, with a today that makes both its months and its overdue
# count busy, counts every record.
report=(report summary --today 2030-01-01)
records=$("$admin" "${report[@]}" --format csv | sed -n 's/^records,"",\([0-9]*\),.*\r$/\1/p')
((records == count)) || fail "report summary counted '$records' records, not $count"
cd "$scratch"

# ---------------------------------------------------------------------------

for ((round = 1; round <= rounds; round++)); do
    echo "Admin round $round of $rounds..."
    for side in full empty; do
        dir=${!side} suffix=
        [[ $side == full ]] || suffix=.base
        timed_in "$dir" "read$suffix" dd if=filename of=/dev/null bs=1M
        timed_in "$dir" "check$suffix" "$admin" check
        timed_in "$dir" "find$suffix" "$admin" find "$text"
        timed_in "$dir" "accented$suffix" "$admin" find "$accented"
        finds_none=yes timed_in "$dir" "greek$suffix" "$admin" find "$greek"
        timed_in "$dir" "sqlite$suffix" sqlite3 -batch prisoners.db "$query"
        timed_in "$dir" "summary$suffix" "$admin" "${report[@]}"
        timed_in "$dir" "copy$suffix" dd if=filename of="$scratch/copy" bs=1M conv=fsync
        rm -f "$scratch/copy"
        timed_in "$dir" "backup$suffix" "$admin" backup "$scratch/copy"
        rm -f "$scratch/copy"
    done
done
rm -f "$full/prisoners.db" "$empty/prisoners.db"

read_us=$(figure read)
copy_us=$(figure copy)
echo
echo "The admin tool on $count records; median of $rounds rounds; times in ms."
echo "Raw: read once (dd bs=1M) $(ms "$read_us"); copy once with fsync (dd conv=fsync) $(ms "$copy_us")."
echo
{
    printf 'command\ttime\traw cost\traw\ttarget\tpeak MiB\tempty MiB\n'
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "check" "$(figure check)" read "$read_us" 0.80 "${peak[check]}" "${peak[check.base]}" \
        "find, any field" "$(figure find)" read "$read_us" 0.80 "${peak[find]}" "${peak[find.base]}" \
        "find, accented" "$(figure accented)" read "$read_us" 0.80 "${peak[accented]}" "${peak[accented.base]}" \
        "find, Greek" "$(figure greek)" read "$read_us" 0.80 "${peak[greek]}" "${peak[greek.base]}" \
        "sqlite3 LIKE, any" "$(figure sqlite)" read "$read_us" - "${peak[sqlite]}" "${peak[sqlite.base]}" \
        "report summary" "$(figure summary)" read "$read_us" 0.80 "${peak[summary]}" "${peak[summary.base]}" \
        "backup" "$(figure backup)" copy "$copy_us" 1.30 "${peak[backup]}" "${peak[backup.base]}"
} | ratio_table 18 8
result_records=$count
for job in check find summary backup; do result_row "$job" ours "$(figure "$job")"; done
result_row find 'sqlite3 LIKE' "$(figure sqlite)"
for job in check find summary; do result_row "$job" 'dd read' "$read_us"; done
result_row backup 'dd copy, fsync' "$copy_us"
echo "find and sqlite3 look for '$text' in all eighteen fields, ignoring case; one record holds it."
echo "find, accented: '$accented', which folds to '$text'; find, Greek: '$greek', which no record holds."
