#!/usr/bin/env bash
# Times the admin tool's work on a site of a PostgreSQL table many
# registers share, on a throwaway server of the benchmark's own
# (scripts/scratch-postgresql.sh). bench/run.sh runs it in the same run, on
# the registers it has set up:
#
#   bench/sites.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# FULL_DIR holds the large register; each figure is the best of ROUNDS
# runs, at most 3, of one whole run of the tool (nothing taken off). EMPTY_DIR
# and TEXT are not used. The pairs (bench/README.md):
#   export --site  the site's rows replaced, against psql's \copy of the same
#                  rows into a table of the same definition
#   sync           1% of the records changed (every hundredth record's name),
#                  against the export --site of the same register
# and the live mirror: a single add, edit and deletion of the program's,
# each timed until it is in the table (watch --to).
# Without a server (no postgresql package) the script says so and stops.
set -euo pipefail

(($# == 6)) || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 scratch_parent=$3 build=$4 rounds=$5
((rounds <= 3)) || rounds=3
project=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
source "$project/bench/lib.sh"
# shellcheck source=../scripts/scratch-postgresql.sh
source "$project/scripts/scratch-postgresql.sh"

admin=$build/prisoner-record-admin
need_built "$admin"
need_time

count=$(records_in "$full/filename")
file_bytes=$((count * record_size))
scratch_with_server "$scratch_parent" sites

# OLD and NEW, the copy sync keeps, the peer's CSV; the server's table and
# index and their WAL, twice over for the peer's table.
need_free "$scratch" $((10 * file_bytes))

# The register of the site, whose `filename` is OLD or NEW in turn (a hard
# link, taken in no time); NEW with 1% of the records changed.
site=$scratch/site
mkdir "$site" "$scratch/changed"
old=$scratch/old
new=$scratch/changed/filename
cp "$full/filename" "$old"
expected_changed=$(write_changed_copy "$admin" "$full" "$scratch/changed")
use_register() { ln -f "$1" "$site/filename"; }

echo "Starting a throwaway PostgreSQL server..."
status=0
scratch_postgresql_start >"$scratch/server-note" || status=$?
if ((status != 0)); then
    echo "The sites' pairs skipped: $(cat "$scratch/server-note")"
    exit 0
fi
to=$scratch_conninfo

# The peer's table: the site table's definition (its key, and the room kept
# in its pages), and its rows as CSV, from a first export.
use_register "$old"
"$admin" -C "$site" export --format postgresql --to "$to" --site bench 2>/dev/null || fail "the first export failed"
scratch_psql -c "CREATE TABLE peer (LIKE prisoners INCLUDING ALL) WITH (fillfactor = 90)" \
    -c "\\copy (SELECT * FROM prisoners) TO '$scratch/site.csv' WITH (FORMAT csv, HEADER)"

# sync_round NAME REGISTER: that register synced, timed; it must send the
# 1% that differ from the other one and nothing else.
sync_round() {
    use_register "$2"
    measured "$1" "$admin" -C "$site" sync --to "$to" --site bench
    [[ $(cat "$scratch/stderr") == *": 0 added, 0 removed, $expected_changed changed." ]] ||
        fail "sync said: $(cat "$scratch/stderr")"
}

for ((r = 1; r <= rounds; r++)); do
    echo "Sites round $r of $rounds..."
    use_register "$old"
    scratch_psql -c "CHECKPOINT"
    measured export_site "$admin" -C "$site" export --format postgresql --to "$to" --site bench
    scratch_psql -c "TRUNCATE peer" -c "CHECKPOINT"
    timed export_site.peer psql -X -q -v ON_ERROR_STOP=1 "$to" \
        -c "\\copy peer FROM '$scratch/site.csv' WITH (FORMAT csv, HEADER)"
    # The export's rows are no sync's: the first sync reads them back.
    "$admin" -C "$site" sync --to "$to" --site bench 2>/dev/null || fail "the sync after the export failed"
    scratch_psql -c "CHECKPOINT"
    sync_round sync "$new"
    sync_round sync "$old"
done
[[ $(scratch_psql -c "SELECT count(*) FROM prisoners") == "$count" &&
    $(scratch_psql -c "SELECT count(*) FROM peer") == "$count" ]] ||
    fail "a PostgreSQL table does not hold $count rows"

# ---------------------------------------------------------------------------
# The live mirror: a watcher of the large register (its history in the
# scratch directory) applying each step to site `mirror` of a table of its
# own; the program adds a record, edits it and deletes it, and each change
# is timed from the register's status change time (its write, or the
# deletion's rename) until psql sees it in the table.

program=$build/prisoner-record
need_built "$program"
mirror_id=W0000002
write_add_script "$scratch/add" "$mirror_id"
write_delete_script "$scratch/delete" "$mirror_id"
declare -A in_table=(
    [add]="SELECT count(*) = 1 FROM mirror WHERE pri_id = '$mirror_id'"
    [delete]="SELECT count(*) = 0 FROM mirror WHERE pri_id = '$mirror_id'"
)
declare -A delay=()

echo "Starting a watcher of the $count records with --to (the whole register into a new history and the table)..."
(cd "$full" && exec "$admin" watch --history "$scratch/history.db" --to "$to" --site mirror --table mirror \
    2>"$scratch/watch-said") &
watcher=$!
scratch_children+=("$watcher")
for ((i = 0; i < 6000; i++)); do
    grep -q 'watching filename' "$scratch/watch-said" && break
    kill -0 "$watcher" 2>/dev/null || fail "the watcher stopped: $(cat "$scratch/watch-said")"
    sleep 0.05
done
grep -q 'watching filename' "$scratch/watch-said" || fail "the watcher did not start within five minutes"

in_mirror() {  # change
    [[ $(scratch_psql -c "${in_table[$1]}") == t ]]
}

# mirror_change NAME: the program's script NAME run on the large register;
# notes the longest delay until the change is in the table.
mirror_change() {
    time_change "$program" "$full" "$scratch/$1" "$1 on the large register" in_mirror "$1"
    ((${delay[$1]:-0} >= delay_us)) || delay[$1]=$delay_us
}

for ((r = 1; r <= rounds; r++)); do
    echo "Mirror round $r of $rounds..."
    phone="+44 7$(printf %09d "$r")"
    write_edit_script "$scratch/edit" "$mirror_id" "$phone"
    in_table[edit]="SELECT count(*) = 1 FROM mirror WHERE pri_id = '$mirror_id' AND pri_emergence = '$phone'"
    for name in add edit delete; do mirror_change "$name"; done
done
kill -TERM "$watcher"
wait "$watcher" || fail "the watcher did not stop with status 0: $(cat "$scratch/watch-said")"
scratch_children=()
[[ $(scratch_psql -c "SELECT count(*) FROM mirror") == "$count" ]] || fail "the mirror does not hold $count rows"

# ---------------------------------------------------------------------------

echo
echo "A site of a shared PostgreSQL table, $count records; best of $rounds rounds; times in ms."
echo
{
    printf 'operation\ttime\tagainst\tits time\ttarget\tpeak MiB\n'
    printf 'export --site\t%s\tpsql \\copy, same table\t%s\t0.90\t%s\n' "${best[export_site]}" \
        "${best[export_site.peer]}" "${peak[export_site]}"
    printf 'sync, 1%% changed\t%s\texport --site\t%s\t0.20\t%s\n' "${best[sync]}" "${best[export_site]}" \
        "${peak[sync]}"
} | awk -F '\t' '
    NR == 1 { printf "%-18s %9s  %-23s %9s %6s %6s %9s\n", $1, $2, $3, $4, "ratio", $5, $6; next }
    { printf "%-18s %9.1f  %-23s %9.1f %6.2f %6s %9.1f\n", $1, $2 / 1000, $3, $4 / 1000, $2 / $4, $5, $6 / 1024 }'
echo "The mirror (watch --to), a change in the table after the register's change, the longest of" \
    "$rounds: add $(ms "${delay[add]}"), edit $(ms "${delay[edit]}"), delete $(ms "${delay[delete]}") (target 1000.0)."
echo
echo "ratio = time / its time. The server as installed; a CHECKPOINT before each export and sync."
