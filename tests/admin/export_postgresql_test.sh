#!/usr/bin/env bash
# export --format postgresql against a real server, a throwaway one of the
# test's own (scripts/scratch-postgresql.sh, which the build passes as
# SCRATCH_SERVER), and the CSV export loaded by the server's COPY:
#
#   export_postgresql_test.sh ADMIN_TOOL SCRATCH_SERVER
#
# Exits 77 (skipped) when no server can be started here, saying why.
set -euo pipefail

admin=$1
# shellcheck source=../support/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
# shellcheck source=../../scripts/scratch-postgresql.sh
source "$2"

work=$(mktemp -d -t prisoner-pg-test.XXXXXX)
cleanup() {
    scratch_postgresql_stop
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

scratch_postgresql_start || exit  # 77 when no server can start here

# A register with awkward values, made by the tool's own import.
register=$work/register
mkdir "$register"
{
    echo "$fields"
    for ((i = 0; i < 50; i++)); do
        printf '%s\n' "ID$i,\"Smith, John\",\" 5 \",\"say \"\"hi\"\"\",=1+2,"$'a\tb'",\\N,"$'Jos\xc3\xa9 \xe2\x82\xac'",,\\\\back,+44 7000,\"\",\"'); DROP TABLE prisoners; --\",@x,line,-,\"  \",x$i"
    done
    # Every field filled to its width less one byte.
    row=""
    for width in 10 30 6 10 20 20 20 20 40 20 20 20 50 20 20 20 20 20; do
        row+="${row:+,}$(printf 'W%.0s' $(seq 2 "$width"))"
    done
    echo "$row"
} >"$work/first.csv"
"$admin" -C "$register" import "$work/first.csv" 2>/dev/null || fail "the fixture could not be imported"

# The table on the server, read back into a register of its own by the
# tool's import: byte for byte the register it came from.
check_table_equals_register() {
    local table=$1 back=$work/back
    rm -rf "$back"
    mkdir "$back"
    scratch_psql -c "\\copy (SELECT $fields FROM $table ORDER BY record) TO '$work/back.csv' WITH (FORMAT csv, HEADER)"
    "$admin" -C "$back" import "$work/back.csv" 2>"$work/err" || fail "the table did not import back: $(cat "$work/err")"
    cmp -s "$back/filename" "$register/filename" || fail "table $table differs from the register"
    local numbers
    numbers=$(scratch_psql -c "SELECT count(*), min(record), max(record) FROM $table")
    local records=$(($(stat -c %s "$register/filename") / 386))
    [[ $numbers == "$records|1|$records" ]] || fail "table $table holds $numbers, not $records records numbered from 1"
}

# First export: the table is made; its IDs compare byte for byte.
"$admin" -C "$register" export --format postgresql --to "$scratch_conninfo" 2>"$work/err" ||
    fail "the first export failed: $(cat "$work/err")"
[[ $(cat "$work/err") == "prisoner-record-admin: exported 51 records to table prisoners in database postgres on $scratch_postgresql_dir." ]] ||
    fail "unexpected report: $(cat "$work/err")"
check_table_equals_register prisoners
[[ $(scratch_psql -c "SELECT collation_name FROM information_schema.columns
                   WHERE table_name = 'prisoners' AND column_name = 'pri_id'") == C ]] ||
    fail "pri_id does not compare byte for byte"
# An index made on the table stays through the next export.
scratch_psql -c "CREATE INDEX by_name ON prisoners (pri_name)"

# Second export of a changed register: the table is replaced, not added to.
printf '%s\n' "$fields" "NEW1,Ada$(printf ',%.0s' {1..16})" >"$work/more.csv"
"$admin" -C "$register" import "$work/more.csv" 2>/dev/null || fail "the second fixture could not be imported"
"$admin" -C "$register" export --format postgresql --to "$scratch_conninfo" 2>"$work/err" ||
    fail "the second export failed: $(cat "$work/err")"
check_table_equals_register prisoners
[[ $(scratch_psql -c "SELECT count(*) FROM pg_indexes WHERE indexname = 'by_name'") == 1 ]] ||
    fail "the export dropped an index made on its table"
"$admin" -C "$register" export --format postgresql --to "$scratch_conninfo" --table Other_1 2>/dev/null ||
    fail "the export to --table Other_1 failed"
check_table_equals_register '"Other_1"'

# A record that is not valid UTF-8 stops the export, and the table keeps
# its old rows: one transaction.
cp "$register/filename" "$work/good"
{
    cat "$work/good"
    printf 'BAD\0\0\0\0\0\0\0\xff'
    head -c 375 /dev/zero
} >"$register/filename"
if "$admin" -C "$register" export --format postgresql --to "$scratch_conninfo" 2>"$work/err"; then
    fail "an export with a record not valid UTF-8 succeeded"
fi
grep -q 'record 53 (ID "BAD"): field pri_name is not valid UTF-8' "$work/err" || fail "unexpected message: $(cat "$work/err")"
cp "$work/good" "$register/filename"
check_table_equals_register prisoners

# The CSV export loaded by COPY gives back every value of the table.
"$admin" -C "$register" export -o "$work/all.csv" 2>/dev/null || fail "the CSV export failed"
scratch_psql -c "CREATE TABLE copied (LIKE prisoners)" -c "ALTER TABLE copied DROP COLUMN record" \
    -c "\\copy copied FROM '$work/all.csv' WITH (FORMAT csv, HEADER)"
difference=$(scratch_psql -c "SELECT count(*) FROM ((SELECT $fields FROM copied EXCEPT ALL SELECT $fields FROM prisoners)
    UNION ALL (SELECT $fields FROM prisoners EXCEPT ALL SELECT $fields FROM copied)) AS d")
[[ $difference == 0 ]] || fail "COPY of the CSV export differs from the table in $difference rows"
[[ $(scratch_psql -c "SELECT count(*) FROM copied WHERE pri_lawyer IS NULL OR pri_crime IS NULL") == 0 ]] ||
    fail "COPY took an empty value for a missing one"

# A register larger than the socket holds (8 MiB at most), into a table
# whose rows the server takes slowly (a trigger sleeps now and then): the
# rows the server has not taken while the snapshot is held wait in the
# spool, and the table still gets every one, in order.
large=$work/large
mkdir "$large"
awk -v fields="$fields" 'BEGIN {
    print fields
    long = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"
    for (i = 1; i <= 60000; i++) {
        printf "L%d,%s %d,%d,,,,,,%s,,,,%s,,,,,%d\n", i, substr(long, 1, 20), i, i % 90, substr(long, 1, 39),
               substr(long, 1, 49), i
    }
}' >"$work/large.csv"
"$admin" -C "$large" import "$work/large.csv" 2>/dev/null || fail "the large fixture could not be imported"
"$admin" -C "$large" export --format postgresql --to "$scratch_conninfo" --table large 2>/dev/null ||
    fail "the first large export failed"
scratch_psql -c "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS
             \$\$BEGIN IF NEW.record % 1000 = 0 THEN PERFORM pg_sleep(0.02); END IF; RETURN NEW; END\$\$" \
    -c "CREATE TRIGGER slowly BEFORE INSERT ON large FOR EACH ROW EXECUTE FUNCTION slowly()"
"$admin" -C "$large" export --format postgresql --to "$scratch_conninfo" --table large 2>"$work/err" ||
    fail "the large export failed: $(cat "$work/err")"
register=$large check_table_equals_register large

# An unreachable server, and a login the server refuses: one sentence
# naming the database and the host, status 1.
for to in "host=$work/nowhere dbname=postgres" "$scratch_conninfo user=nobody"; do
    status=0
    "$admin" -C "$register" export --format postgresql --to "$to" 2>"$work/err" || status=$?
    ((status == 1)) || fail "--to '$to' gave status $status"
    host=${to#host=}
    host=${host%% *}
    [[ $(wc -l <"$work/err") == 1 &&
        $(cat "$work/err") == "prisoner-record-admin: cannot connect to the PostgreSQL server (database postgres on $host): "*. ]] ||
        fail "--to '$to' gave: $(cat "$work/err")"
done
echo PASS
