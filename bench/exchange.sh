#!/usr/bin/env bash
# Times the admin tool's export and import on the benchmark's register, side
# by side with programs doing the same job with the same rows, and reports
# the tool's peak memory. bench/run.sh runs it in the same run, on the
# registers it has set up:
#
#   bench/exchange.sh FULL_DIR EMPTY_DIR SCRATCH_DIR BUILD_DIR ROUNDS TEXT
#
# FULL_DIR holds the large register; each figure is the median of ROUNDS
# runs, at most 3 (each round runs the peers' loads of every row). EMPTY_DIR
# and TEXT are not used. The pairs (bench/README.md):
#   export csv         sqlite3's .mode csv export of the same rows from its own table
#   import csv         sqlite3's .import of the same CSV into a table keyed on pri_id
#   export sqlite      sqlite3's .import of the same CSV into a table without keys
#   export postgresql  psql's \copy of the same CSV into a logged table, on a
#                      throwaway server of the benchmark's own: as installed,
#                      and again with wal_level=minimal
# Every output goes to a file in the scratch directory; the register and
# the CSV stay in the page cache.
set -euo pipefail

(($# == 6)) || { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
full=$1 scratch_parent=$3 build=$4 rounds=$5
((rounds <= 3)) || rounds=3
project=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
source "$project/bench/lib.sh"
# shellcheck source=../scripts/scratch-postgresql.sh
source "$project/scripts/scratch-postgresql.sh"

admin=$build/prisoner-record-admin
make_register=$build/prisoner-record-make-register
need_built "$admin" "$make_register"
need_time
need_sqlite3

count=$(records_in "$full/filename")
file_bytes=$((count * record_size))
scratch_with_server "$scratch_parent" exchange

# The CSV, the imported register, three databases, sqlite3's CSV.
need_free "$scratch" $((5 * file_bytes))

register=$full
small=$scratch/small
mkdir "$small"
# A small register beside it: peak memory must not grow with the register.
small_count=1000
(cd "$small" && "$make_register" "$small_count" filename >/dev/null) || fail "the register generator failed"

cd "$scratch"
echo "Exporting the $count records once, and loading them into sqlite3's own table..."
"$admin" -C "$register" export -o "$scratch/data.csv" 2>/dev/null || fail "the first export failed"
"$admin" -C "$small" export -o "$scratch/small.csv" 2>/dev/null || fail "the first export failed"
header=$(head -n 1 data.csv | tr -d '\r')
columns=${header//,/ TEXT, }' TEXT'
keyed_columns=${columns/pri_id TEXT/pri_id TEXT PRIMARY KEY}

# The peers' own table, for sqlite3's CSV export.
sqlite3 -batch own.db "CREATE TABLE prisoners ($columns);" ".import --csv --skip 1 data.csv prisoners" ||
    fail "sqlite3 could not load the CSV"

# ---------------------------------------------------------------------------
# Timing (bench/lib.sh): the tool's runs are measured (time and peak
# memory), the peers' only timed; each with its standard output sent where
# the pair's job puts it.

sqlite_table() {
    rm -f "$1"
    sqlite3 -batch "$1" "CREATE TABLE prisoners ($2);"
}

fresh_directory() {
    rm -rf "$1"
    mkdir "$1"
}

round() {
    measured export_csv "$admin" -C "$register" export >"$scratch/out.csv"
    timed export_csv.peer sqlite3 -batch -csv -header own.db "SELECT * FROM prisoners" >"$scratch/peer.csv"

    fresh_directory "$scratch/imported"
    measured import_csv "$admin" -C "$scratch/imported" import "$scratch/data.csv" >/dev/null
    cmp -s "$scratch/imported/filename" "$register/filename" || fail "the imported register differs"
    sqlite_table keyed.db "$keyed_columns"
    timed import_csv.peer sqlite3 -batch keyed.db ".import --csv --skip 1 data.csv prisoners" >/dev/null

    measured export_sqlite "$admin" -C "$register" export --format sqlite -o "$scratch/out.db" --force >/dev/null
    sqlite_table plain.db "$columns"
    timed export_sqlite.peer sqlite3 -batch plain.db ".import --csv --skip 1 data.csv prisoners" >/dev/null
}

# Peak memory beside a small register.
small_round() {
    measured export_csv.small "$admin" -C "$small" export >/dev/null
    fresh_directory "$scratch/imported"
    measured import_csv.small "$admin" -C "$scratch/imported" import "$scratch/small.csv" >/dev/null
    measured export_sqlite.small "$admin" -C "$small" export --format sqlite -o "$scratch/small.db" --force >/dev/null
}

# Once, untimed, with the results checked.
check_results() {
    cmp -s "$scratch/out.csv" "$scratch/data.csv" || fail "the CSV export differs from the first"
    [[ $(sqlite3 -batch "$scratch/out.db" "SELECT count(*) FROM prisoners") == "$count" ]] ||
        fail "the SQLite export does not hold $count rows"
    [[ $(sqlite3 -batch keyed.db "SELECT count(*) FROM prisoners") == "$count" &&
        $(sqlite3 -batch plain.db "SELECT count(*) FROM prisoners") == "$count" ]] ||
        fail "a sqlite3 .import did not load $count rows"
    (($(wc -l <"$scratch/peer.csv") == count + 1)) || fail "sqlite3's CSV export does not hold $count rows"
}

for ((r = 1; r <= rounds; r++)); do
    echo "Exchange round $r of $rounds..."
    round
    ((r > 1)) || check_results
    small_round
done

# postgresql_pair NAME SETTING...: the export and psql's \copy, ROUNDS
# times each, on a throwaway server with the given settings.
postgresql_pair() {
    local name=$1 status=0 r
    shift
    echo "Starting a throwaway PostgreSQL server${*:+ with $*}..."
    scratch_postgresql_start "$@" >"$scratch/server-note" || status=$?
    if ((status != 0)); then
        echo "PostgreSQL pair skipped: $(cat "$scratch/server-note")"
        return 0
    fi
    scratch_psql -c "CREATE TABLE peer ($columns)"
    for ((r = 1; r <= rounds; r++)); do
        scratch_psql -c "CHECKPOINT"
        measured "$name" "$admin" -C "$register" export --format postgresql --to "$scratch_conninfo" >/dev/null
        scratch_psql -c "TRUNCATE peer" -c "CHECKPOINT"
        timed "$name.peer" psql -X -q -v ON_ERROR_STOP=1 "$scratch_conninfo" \
            -c "\\copy peer FROM '$scratch/data.csv' WITH (FORMAT csv, HEADER)" >/dev/null
    done
    [[ $(scratch_psql -c "SELECT count(*) FROM prisoners") == "$count" &&
        $(scratch_psql -c "SELECT count(*) FROM peer") == "$count" ]] ||
        fail "a PostgreSQL table does not hold $count rows"
    measured "$name.small" "$admin" -C "$small" export --format postgresql --to "$scratch_conninfo" >/dev/null
    scratch_postgresql_stop
}

# The server as installed, then one that keeps no WAL for replicas: there a
# table emptied in the transaction that loads it needs no WAL for its rows,
# while psql's \copy into a table made earlier still writes it.
postgresql_pair export_postgresql
postgresql_pair export_postgresql_minimal wal_level=minimal max_wal_senders=0

# ---------------------------------------------------------------------------

echo
echo "export and import on $count records, $((file_bytes / 1000000)) MB; CSV $(($(stat -c %s data.csv) / 1000000)) MB;" \
    "median of $rounds rounds; times in ms; peak memory also beside a register of $small_count records."
echo
{
    printf 'operation\ttime\tpeer\tpeer time\ttarget\tpeak MiB\tsmall MiB\n'
    for name in export_csv import_csv export_sqlite export_postgresql export_postgresql_minimal; do
        [[ -n ${samples[$name]:-} ]] || continue
        case $name in
            export_csv) label='export csv'; against='sqlite3 .mode csv'; target='0.25' ;;
            import_csv) label='import csv'; against='sqlite3 .import, key'; target='0.25' ;;
            export_sqlite) label='export sqlite'; against='sqlite3 .import'; target='1.00' ;;
            export_postgresql) label='export postgresql'; against='psql \copy'; target='0.80' ;;
            export_postgresql_minimal) label='  WAL minimal'; against='psql \copy'; target='0.80' ;;
        esac
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$(median "$name")" "$against" \
            "$(median "$name.peer")" "$target" "${peak[$name]}" "${peak[$name.small]}"
    done
} | awk -F '\t' '
    NR == 1 { printf "%-18s %9s  %-21s %9s %6s %6s %9s %9s\n", $1, $2, $3, $4, "ratio", $5, $6, $7; next }
    {
        ratio = $4 > 0 ? sprintf("%.2f", $2 / $4) : "-"
        printf "%-18s %9.1f  %-21s %9.1f %6s %6s %9.1f %9.1f\n", $1, $2 / 1000, $3, $4 / 1000, ratio, $5, $6 / 1024, $7 / 1024
    }'
result_records=$count
for name in export_csv import_csv export_sqlite export_postgresql; do
    [[ -n ${samples[$name]:-} ]] || continue
    case $name in
        export_csv | import_csv | export_sqlite) peer=sqlite3 ;;
        export_postgresql) peer='psql \copy' ;;
    esac
    result_row "${name/_/ }" ours "$(median "$name")"
    result_row "${name/_/ }" "$peer" "$(median "$name.peer")"
done
echo
echo "ratio = time / peer time. The exports and sqlite3's go to files in the page cache;"
echo "import and export sqlite make their files durable (fsync), the peers do not."
