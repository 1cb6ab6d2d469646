#!/usr/bin/env bash
# Many registers in one PostgreSQL table, against a real server the test
# starts (scripts/scratch-postgresql.sh): export --site, sync and sync
# --full, and the live mirror (watch --to).
#
#   sites_postgresql_test.sh BUILD_DIR SCRATCH_SERVER PART
#
# PART is one of:
#   two_sites  two registers as two sites of one table: each export and
#              sync touches its own rows only; queries across both
#   session    a scripted session of the menu program, a sync after each
#              step equal to a full export of the register then, value by
#              value; rows changed on the server mended by sync --full
#   failures   a sync refused by a constraint, one whose server stops in
#              the middle of its transaction and one killed there: the
#              site's rows stay as they were, and the next sync completes
#   copies     sync's copy of what it sent changed behind its back
#              (emptied, made to match the register, random bytes) and so
#              not trusted; a FIFO or a directory at its name or at its
#              spare's refused before anything is sent; a dead sync's
#              leftover removed
#   mirror_session
#              watch --to: the site's rows follow a scripted session step
#              by step, and are mended after an export changed them
#   mirror_outages
#              the server stopped and started while the session works, the
#              watcher killed between changes and in the middle of a step:
#              the rows catch up, nothing lost or applied twice
#   mirror_history_replaced
#              the history put back to an older copy of itself and other
#              steps recorded since: the rows, at a step that copy never
#              held, are read back and mended, not stepped on from there
#   mirror_mended
#              a record whose text cannot be sent stops the mirror at the
#              step before it, said once; once the record is mended the
#              mirror goes on by itself
#   wrong_register
#              another register (a wrong -C directory) aimed at a site:
#              sync, export --site and watch --to refused, then taken over
#              with --replace-site; a copy of the register directory is the
#              same register; a sync or export that would remove most of a
#              site's rows refused
#
# Exits 77 (skipped) when no server can be started here, saying why; under
# CI=true that fails instead.
set -euo pipefail

build=$(cd "$1" && pwd)
# shellcheck source=../support/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
# shellcheck source=../../scripts/scratch-postgresql.sh
source "$2"
part=$3
admin=$build/prisoner-record-admin
program=$build/prisoner-record
passwd_tool=$build/prisoner-record-passwd

work=$(mktemp -d -t prisoner-sites-test.XXXXXX)
background=
cleanup() {
    [[ -z $background ]] || kill -9 "$background" 2>/dev/null || true
    [[ -z ${watcher:-} ]] || kill -9 "$watcher" 2>/dev/null || true
    [[ -z ${turning_away:-} ]] || kill -9 "$turning_away" 2>/dev/null || true
    scratch_postgresql_stop
    rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

scratch_postgresql_start || exit  # 77 when no server can start here
to=$scratch_conninfo

# Every value of a row but its site: what a site's row and a record share.
row_values="pri_id, occurrence, ${fields#pri_id,}"

# A register directory with the login jail / open, its records from a CSV
# file of the given rows (after the header), imported by the tool itself
# (into a register kept in $register_encoding, when set).
make_register() {  # dir row...
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && printf 'jail\nopen\n' | "$passwd_tool" >/dev/null) || fail "no login in $dir"
    printf '%s\n' "$fields" "$@" >"$work/rows.csv"
    "$admin" -C "$dir" import ${register_encoding:+--encoding "$register_encoding"} "$work/rows.csv" 2>"$work/err" ||
        fail "could not import into $dir: $(cat "$work/err")"
}

# Awkward values: commas, quotes, a tab, a backslash, \N, UTF-8, SQL.
awkward_row() {  # id
    printf '%s\n' "$1,\"Smith, John\",\" 5 \",\"say \"\"hi\"\"\",=1+2,"$'a\tb'",\\N,"$'Jos\xc3\xa9 \xe2\x82\xac'",,\\\\back,+44 7000,\"\",\"'); DROP TABLE prisoners; --\",@x,line,-,\"  \",x$1"
}

# A second record of an ID already stored, appended as the bytes of the
# register's last record: import and the add screen refuse one, but a
# register may hold it (an older system's).
repeat_last_record() {  # dir
    tail -c 386 "$1/filename" >>"$1/filename"
}

# The register's records as a full export writes them (export --format
# postgresql into a table of its own), each with its ID's occurrence
# counted in register order: what the site's rows must hold.
full_export_of() {  # dir table
    "$admin" -C "$1" export --format postgresql --to "$to" --table "$2" 2>"$work/err" ||
        fail "the full export of $1 failed: $(cat "$work/err")"
}

# How many rows the site lacks and how many it has too many against the
# records of the register, value by value: "0 0" when they are equal.
site_difference() {  # site dir [table]
    local site=$1 table=${3:-prisoners}
    full_export_of "$2" reference
    scratch_psql -c "
        WITH expected AS (
            SELECT $fields, row_number() OVER (PARTITION BY pri_id ORDER BY record) AS occurrence FROM reference),
        actual AS (SELECT $row_values FROM $table WHERE site = '$site')
        SELECT (SELECT count(*) FROM (SELECT $row_values FROM expected EXCEPT ALL SELECT * FROM actual) AS missing)
            || ' ' || (SELECT count(*) FROM (SELECT * FROM actual EXCEPT ALL SELECT $row_values FROM expected) AS extra)"
}

site_equals_register() {  # site dir
    [[ $(site_difference "$1" "$2") == "0 0" ]]
}

# Whether a statement waits in the slow trigger's sleep.
slow_row_reached() {
    [[ $(scratch_psql -c "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == 1 ]]
}

expect_site_equals_register() {  # site dir [table]
    local difference
    difference=$(site_difference "$@")
    [[ $difference == "0 0" ]] ||
        fail "site $1 of ${3:-prisoners} differs from the register in $2 (rows missing, rows extra: $difference)"
}

# Every row of the site, with the transaction that wrote it: another value
# after a write that touched any of them.
site_rows() {  # site [table]
    scratch_psql -c "SELECT md5(coalesce(string_agg(xmin::text || ' ' || t::text, '|' ORDER BY pri_id, occurrence), ''))
                 FROM ${2:-prisoners} AS t WHERE site = '$1'"
}

sync_site() {  # dir site [option...]
    local dir=$1 site=$2
    shift 2
    "$admin" -C "$dir" sync --to "$to" --site "$site" "$@" 2>"$work/err" ||
        fail "sync of site $site failed: $(cat "$work/err")"
    cat "$work/err"
}

expect_in() {  # text expected what
    [[ $1 == *"$2"* ]] || fail "$3: expected '$2' in: $1"
}

# A command that must fail with status 1 and one line on standard error.
expect_one_sentence_failure() {  # what command...
    local what=$1 status=0
    shift
    "$@" 2>"$work/err" || status=$?
    ((status == 1)) || fail "$what gave status $status: $(cat "$work/err")"
    [[ $(wc -l <"$work/err") == 1 ]] || fail "$what said more than one sentence: $(cat "$work/err")"
}

# ---------------------------------------------------------------------------
# The menu program's scripted sessions (docs/scripted-sessions.md).

session() {  # dir input
    (cd "$1" && printf '%s' "$2" | "$program" >"$work/session.out" 2>&1) || fail "the session in $1 failed"
}

add_record() {  # dir id name
    session "$1" "$(printf 'jail\nopen\nk1\nfirst\n%s\n' "$2"
        printf '%s\n' "$3" Female 41 '63 kg' '168 cm' Brown Green Fraud Ashford 'Crown Court 2' 'Leon Marsh' \
            '4 years' 2024-02-01 2028-02-01 'Tom Whitfield' Husband '+44 7123456789'
        printf 'nk6\nk')"
    grep -q 'YOUR RECORD IS ADDED' "$work/session.out" || fail "the add of $2 was refused"
}

edit_phone() {  # dir id phone
    session "$1" "$(printf 'jail\nopen\nk3\nname\n%s\n17\n%s\nn\nk6\nk' "$2" "$3")"
    grep -q 'EDITING COMPLETED' "$work/session.out" || fail "the edit of $2 was refused"
}

delete_record() {  # dir id
    session "$1" "$(printf 'jail\nopen\nk5\nopenname\n%s\nkn\nk6\nk' "$2")"
    grep -q 'DELETED SUCCESFULLY' "$work/session.out" || fail "the deletion of $2 was refused"
}

# ---------------------------------------------------------------------------

two_sites() {
    local north=$work/north south=$work/south rows=() i
    for ((i = 1; i <= 40; i++)); do rows+=("$(awkward_row "N$i")"); done
    make_register "$north" "${rows[@]}" "$(awkward_row SHARED1)"
    repeat_last_record "$north"
    rows=()
    for ((i = 1; i <= 25; i++)); do rows+=("$(awkward_row "S$i")"); done
    make_register "$south" "$(awkward_row SHARED1)" "${rows[@]}"

    "$admin" -C "$north" export --format postgresql --to "$to" --site north 2>"$work/err" ||
        fail "the export of north failed: $(cat "$work/err")"
    [[ $(cat "$work/err") == "prisoner-record-admin: exported 42 records to site north of table prisoners in database postgres on $scratch_postgresql_dir." ]] ||
        fail "unexpected report: $(cat "$work/err")"
    sync_site "$south" south >/dev/null
    expect_site_equals_register north "$north"
    expect_site_equals_register south "$south"

    # The central office's questions: records per site, and where one ID is
    # held (north holds it twice).
    [[ $(scratch_psql -c "SELECT site, count(*) FROM prisoners GROUP BY site ORDER BY site") == $'north|42\nsouth|26' ]] ||
        fail "the counts per site are wrong"
    [[ $(scratch_psql -c "SELECT site, occurrence FROM prisoners WHERE pri_id = 'SHARED1' ORDER BY site, occurrence") == \
        $'north|1\nnorth|2\nsouth|1' ]] || fail "SHARED1 is not where it is held"
    [[ $(scratch_psql -c "SELECT site, records FROM prisoners_sites ORDER BY site") == $'north|42\nsouth|26' ]] ||
        fail "prisoners_sites does not count the sites' records"

    # Each site's export and sync leave the other's rows untouched.
    local south_rows north_rows
    south_rows=$(site_rows south)
    make_register "$work/more" "$(awkward_row N99)"
    cat "$work/more/filename" >>"$north/filename"
    expect_in "$(sync_site "$north" north)" "42 rows read back; 1 added, 0 removed, 0 changed" "north's first sync"
    "$admin" -C "$north" export --format postgresql --to "$to" --site north 2>/dev/null || fail "north's export failed"
    expect_site_equals_register north "$north"
    [[ $(site_rows south) == "$south_rows" ]] || fail "north's export or sync touched south's rows"
    north_rows=$(site_rows north)
    printf '%s\n' "$fields" "S1,Changed$(printf ',%.0s' {1..16})" >"$work/update.csv"
    "$admin" -C "$south" import --update "$work/update.csv" 2>/dev/null || fail "the update of S1 failed"
    expect_in "$(sync_site "$south" south)" "0 added, 0 removed, 1 changed" "south's sync"
    expect_site_equals_register south "$south"
    [[ $(site_rows north) == "$north_rows" ]] || fail "south's sync touched north's rows"

    # A table of sites is never emptied by an export without --site, and a
    # table of one register takes no site.
    expect_one_sentence_failure "an export without --site into the sites' table" \
        "$admin" -C "$north" export --format postgresql --to "$to"
    expect_in "$(cat "$work/err")" "table prisoners holds the rows of sites" "the refusal"
    [[ $(site_rows north) == "$north_rows" ]] || fail "the refused export changed north's rows"
    full_export_of "$north" plain
    expect_one_sentence_failure "a sync into a table of one register" \
        "$admin" -C "$north" sync --to "$to" --site north --table plain
    expect_in "$(cat "$work/err")" "table plain has no site column" "the refusal"

    # A table the office partitioned by site takes the sites' loads too.
    scratch_psql -c "CREATE TABLE parted (LIKE prisoners INCLUDING ALL) PARTITION BY LIST (site)" \
        -c "CREATE TABLE parted_north PARTITION OF parted FOR VALUES IN ('north')" \
        -c "CREATE TABLE parted_south PARTITION OF parted FOR VALUES IN ('south')"
    "$admin" -C "$north" export --format postgresql --to "$to" --site north --table parted 2>"$work/err" ||
        fail "the export into a partitioned table failed: $(cat "$work/err")"
    sync_site "$south" south --table parted >/dev/null
    expect_site_equals_register north "$north" parted
    expect_site_equals_register south "$south" parted
}

session_steps() {
    local dir=$work/register
    make_register "$dir" "$(awkward_row D1)" "$(awkward_row K1)"
    repeat_last_record "$dir"
    # The first sync loads the site; after it, only what changed goes.
    expect_in "$(sync_site "$dir" east)" "synced 3 records to site east of table prisoners" "the first sync"
    expect_in "$(cat "$work/err")" "all loaded" "the first sync"
    expect_site_equals_register east "$dir"
    local action id value expected
    while IFS='|' read -r action id value expected; do
        "$action" "$dir" "$id" ${value:+"$value"}
        expect_in "$(sync_site "$dir" east)" "$expected" "the sync after $action $id"
        expect_site_equals_register east "$dir"
    done <<'STEPS'
add_record|A1|Ada|1 added, 0 removed, 0 changed
edit_phone|A1|+44 1000|0 added, 0 removed, 1 changed
edit_phone|K1|+44 2000|0 added, 0 removed, 1 changed
delete_record|A1||0 added, 1 removed, 0 changed
add_record|A1|Ada Again|1 added, 0 removed, 0 changed
delete_record|K1||0 added, 2 removed, 0 changed
delete_record|D1||0 added, 1 removed, 0 changed
STEPS
    expect_in "$(sync_site "$dir" east)" "0 added, 0 removed, 0 changed" "a sync with nothing to send"

    # Rows changed on the server by someone else stay as they are until
    # sync --full reads the site's rows back and mends every difference.
    add_record "$dir" B2 Bob
    sync_site "$dir" east >/dev/null
    scratch_psql -c "UPDATE prisoners SET pri_age = '99' WHERE site = 'east' AND pri_id = 'A1'" \
        -c "DELETE FROM prisoners WHERE site = 'east' AND pri_id = 'B2'" \
        -c "INSERT INTO prisoners SELECT site, 'X9', 1, ${fields#pri_id,} FROM prisoners WHERE pri_id = 'A1'" \
        -c "INSERT INTO prisoners SELECT site, pri_id, 5, ${fields#pri_id,} FROM prisoners WHERE pri_id = 'A1'"
    expect_in "$(sync_site "$dir" east)" "0 added, 0 removed, 0 changed" "a sync after changes on the server"
    [[ $(scratch_psql -c "SELECT pri_age FROM prisoners WHERE site = 'east' AND pri_id = 'A1' AND occurrence = 1") == 99 ]] ||
        fail "a sync without --full mended a row"
    expect_in "$(sync_site "$dir" east --full)" "3 rows read back; 1 added, 2 removed, 1 changed" "sync --full"
    expect_site_equals_register east "$dir"
    expect_in "$(sync_site "$dir" east --full)" "2 rows read back; 0 added, 0 removed, 0 changed" "a second --full"

    # Without the copy of what was sent (removed by hand), the rows are read
    # back; and only the newest copy is kept.
    rm "$dir"/sync/prisoners-east.*
    expect_in "$(sync_site "$dir" east)" "2 rows read back" "a sync without its copy"
    [[ $(find "$dir/sync" -type f | wc -l) == 1 ]] || fail "sync keeps more than its newest copy"
    # The copy before becomes the spare the next is written over: the
    # copies of a deletion (a shorter one over a longer spare) and of an add
    # are what the syncs after them compare with.
    delete_record "$dir" B2
    sync_site "$dir" east >/dev/null
    add_record "$dir" C3 Cid
    expect_in "$(sync_site "$dir" east)" "1 added, 0 removed, 0 changed" "a sync from a copy written over the spare"
    expect_in "$(sync_site "$dir" east)" "0 added, 0 removed, 0 changed" "a sync with nothing to send"
    expect_site_equals_register east "$dir"
    [[ $(find "$dir/sync" -type f | wc -l) == 2 ]] || fail "sync keeps more than its newest copy and a spare"

    # A register in an 8-bit encoding: its text goes out as UTF-8, and comes
    # back the same.
    local old=$work/old
    register_encoding=cp1252 make_register "$old" "OLD1,José Müller$(printf ',%.0s' {1..16})"
    sync_site "$old" west --encoding cp1252 >/dev/null
    [[ $(scratch_psql -c "SELECT pri_name FROM prisoners WHERE site = 'west'") == "José Müller" ]] ||
        fail "the cp1252 text did not arrive as UTF-8"
    expect_in "$(sync_site "$old" west --encoding cp1252 --full)" "1 row read back; 0 added, 0 removed, 0 changed" \
        "sync --full of the cp1252 register"
    expect_one_sentence_failure "a sync of text not valid UTF-8" "$admin" -C "$old" sync --to "$to" --site west
    expect_in "$(cat "$work/err")" 'record 1 (ID "OLD1"): field pri_name is not valid UTF-8; nothing was synced' \
        "the refusal"
}

failures() {
    local dir=$work/register before
    make_register "$dir" "$(awkward_row A1)" "$(awkward_row B2)" "$(awkward_row C3)"
    sync_site "$dir" north >/dev/null

    # A constraint the office added refuses a row: nothing of the sync stays.
    scratch_psql -c "ALTER TABLE prisoners ADD CONSTRAINT no_forbidden CHECK (pri_emergence <> 'Forbidden')"
    add_record "$dir" D4 Dora
    edit_phone "$dir" B2 Forbidden
    before=$(site_rows north)
    expect_one_sentence_failure "a sync refused by a constraint" "$admin" -C "$dir" sync --to "$to" --site north
    expect_in "$(cat "$work/err")" 'violates check constraint "no_forbidden"' "the refusal"
    [[ $(site_rows north) == "$before" ]] || fail "the refused sync changed the site's rows"
    scratch_psql -c "ALTER TABLE prisoners DROP CONSTRAINT no_forbidden"
    expect_in "$(sync_site "$dir" north)" "1 added, 0 removed, 1 changed" "the sync after the refusal"
    expect_site_equals_register north "$dir"

    # The server stops in the middle of the transaction (a trigger holds the
    # row being written until then), and a sync is killed there.
    scratch_psql -c "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS
                 \$\$BEGIN IF NEW.pri_emergence = 'Slow' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END\$\$" \
        -c "CREATE TRIGGER slowly BEFORE INSERT OR UPDATE ON prisoners FOR EACH ROW EXECUTE FUNCTION slowly()"
    edit_phone "$dir" A1 Slow
    delete_record "$dir" C3
    local ending
    for ending in "server stopped" "sync killed"; do
        before=$(site_rows north)
        "$admin" -C "$dir" sync --to "$to" --site north 2>"$work/err" &
        background=$!
        waits_for "the sync's slow row" slow_row_reached
        status=0
        if [[ $ending == "server stopped" ]]; then
            scratch_postgresql_halt || fail "the server did not stop"
            wait "$background" || status=$?
            background=
            ((status == 1)) || fail "the sync whose server stopped gave status $status"
            [[ $(wc -l <"$work/err") == 1 ]] || fail "the sync whose server stopped said: $(cat "$work/err")"
            scratch_postgresql_resume || fail "the server did not start again"
        else
            { kill -9 "$background" && wait "$background"; } 2>/dev/null || true
            background=
            scratch_psql -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'" >/dev/null
        fi
        [[ $(site_rows north) == "$before" ]] || fail "the sync cut short ($ending) changed the site's rows"
    done
    [[ -z $(find "$dir/sync" -name '*.tmp') ]] || fail "a killed sync left its copy"
    scratch_psql -c "DROP TRIGGER slowly ON prisoners"
    expect_in "$(sync_site "$dir" north)" "0 added, 1 removed, 1 changed" "the sync after the ones cut short"
    expect_site_equals_register north "$dir"
}

# The copy the site's row names (its token's first word).
named_copy() {  # dir site
    echo "$1/sync/prisoners-$2.$(scratch_psql -c "SELECT split_part(token, ' ', 1) FROM prisoners_sites WHERE site = '$2'")"
}

copies() {
    local dir=$work/register copy out before
    make_register "$dir" "$(awkward_row A1)" "$(awkward_row B2)" "$(awkward_row C3)" "$(awkward_row D4)"
    sync_site "$dir" north >/dev/null

    # Each change of the register is hidden by the copy changed with it:
    # trusted, the copy would send a wrong difference.
    local tamper
    for tamper in emptied "made to match the register" "random bytes"; do
        copy=$(named_copy "$dir" north)
        [[ -f $copy ]] || fail "no copy named by the site's token: $copy"
        case $tamper in
            emptied)
                delete_record "$dir" D4
                : >"$copy" ;;
            "made to match the register")
                edit_phone "$dir" A1 '+44 5000'
                cp "$dir/filename" "$copy" ;;
            "random bytes")
                delete_record "$dir" C3
                head -c $((2 * 386)) /dev/urandom >"$copy" ;;
        esac
        out=$(sync_site "$dir" north)
        expect_in "$out" "does not match what the last sync sent" "the sync from a copy $tamper"
        expect_in "$out" "rows read back" "the sync from a copy $tamper"
        [[ $(wc -l <<<"$out") == 2 ]] || fail "the sync from a copy $tamper said: $out"
        expect_site_equals_register north "$dir"
    done
    expect_in "$(sync_site "$dir" north)" "synced 2 records to site north of table prisoners in database postgres on $scratch_postgresql_dir: 0 added, 0 removed, 0 changed" "a sync from a sound copy"

    # A FIFO, then a directory at the copy's name, then at its spare's: the
    # sync is refused at once with one sentence (a FIFO never holds it, nor
    # the site's row lock), and nothing is sent.
    local at what
    for at in copy spare; do
        for what in FIFO directory; do
            copy=$(named_copy "$dir" north)
            [[ $at == copy ]] || copy=$dir/sync/prisoners-north.spare
            rm -f "$copy"
            if [[ $what == FIFO ]]; then mkfifo "$copy"; else mkdir "$copy"; fi
            add_record "$dir" "X${what:0:1}${at:0:1}" Xavier
            before=$(site_rows north)
            expect_one_sentence_failure "a sync with a $what at its $at's name" \
                timeout 60 "$admin" -C "$dir" sync --to "$to" --site north
            expect_in "$(cat "$work/err")" "is a $what, not a copy sync made; nothing was sent" "the refusal"
            [[ $(site_rows north) == "$before" ]] || fail "the sync refused for a $what at its $at's name sent rows"
            "$admin" -C "$dir" export --format postgresql --to "$to" --site north 2>"$work/err" ||
                fail "an export after the refused sync failed: $(cat "$work/err")"
            rm -rf "$copy"
            sync_site "$dir" north >/dev/null
            expect_site_equals_register north "$dir"
        done
    done

    # A copy left by a sync that was killed (its process gone): a file or an
    # empty directory of its temporary name goes with the next sync.
    local dead
    (exit 0) &
    dead=$!
    wait "$dead"
    mkdir "$dir/sync/prisoners-north.0123456789abcdef0123456789abcdef.$dead.tmp"
    printf 'x' >"$dir/sync/prisoners-north.fedcba9876543210fedcba9876543210.$dead.tmp"
    sync_site "$dir" north >/dev/null
    [[ -z $(find "$dir/sync" -name '*.tmp') ]] || fail "a dead sync's leftover stayed: $(ls "$dir/sync")"
}

# ---------------------------------------------------------------------------
# The live mirror: watch --to.

watcher=
watcher_said=$work/watch.err

start_watcher() {  # dir [site]: without a site, no mirror
    local ready
    ready=$(grep -c 'watching filename' "$watcher_said" 2>/dev/null || true)
    (cd "$1" && exec "$admin" watch ${2:+--to "$to" --site "$2"} 2>>"$watcher_said") &
    watcher=$!
    waits_for "the watcher's start" watching_or_ended "${ready:-0}"
    kill -0 "$watcher" 2>/dev/null || fail "the watcher ended: $(cat "$watcher_said")"
}

# Whether the watcher has said it is watching more than COUNT times, or
# has ended.
watching_or_ended() {  # count
    local said
    said=$(grep -c 'watching filename' "$watcher_said" 2>/dev/null || true)
    ((${said:-0} > $1)) || ! kill -0 "$watcher" 2>/dev/null
}

kill_watcher() {  # signal
    { kill "-$1" "$watcher" && wait "$watcher"; } 2>/dev/null || true
    watcher=
}

# The site's rows come to equal the register's records, and the site's row
# of prisoners_sites names the history's last step. (How soon is the
# benchmark's to measure.)
expect_mirror_follows() {  # site dir
    local last
    waits_for "site $1 following the register in $2" site_equals_register "$1" "$2"
    last=$(sqlite3 "$2/history.db" "SELECT max(step) FROM steps")
    expect_in "$(scratch_psql -c "SELECT token FROM prisoners_sites WHERE site = '$1'")" " step $last " \
        "the site's step"
}

# The history comes to hold the register as it stands (changes close
# together may be one step).
expect_recorded() {  # dir
    "$admin" -C "$1" export -o "$work/now.csv" --force 2>/dev/null || fail "the export of $1 failed"
    waits_for "the recording of the changes of $1" history_holds_now "$1"
}

history_holds_now() {  # dir
    "$admin" -C "$1" export --as-of "$(date -u +%Y-%m-%dT%H:%M:%SZ)" 2>/dev/null | cmp -s - "$work/now.csv"
}

said_times() {  # text
    grep -c "$1" "$watcher_said" || true
}

# Waits until the watcher has said TEXT.
wait_for_said() {  # text
    waits_for "the watcher saying '$1'" grep -qF -- "$1" "$watcher_said"
}

# The watcher has said TEXT, once (it may say it just after the commit that
# was seen).
expect_said_once() {  # text what
    wait_for_said "$1"
    [[ $(said_times "$1") == 1 ]] || fail "$2 was not said once: $(cat "$watcher_said")"
}

# The mirror's tests read the history with the sqlite3 program.
need_sqlite3() {
    command -v sqlite3 >/dev/null && return 0
    [[ ${CI:-} != true ]] || fail "the sqlite3 program is needed (Debian package sqlite3)"
    echo "SKIP: the sqlite3 program is needed (Debian package sqlite3)"
    exit 77
}

mirror_session() {
    need_sqlite3
    local dir=$work/register other=$work/other
    make_register "$dir" "$(awkward_row D1)" "$(awkward_row K1)"
    repeat_last_record "$dir"
    make_register "$other" "$(awkward_row K1)"
    sync_site "$other" west >/dev/null
    # The first run loads the site; each change after it is applied as it
    # is recorded; the other site's rows stay as they were.
    local west_rows
    west_rows=$(site_rows west)
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"
    local action id value
    while IFS='|' read -r action id value; do
        "$action" "$dir" "$id" ${value:+"$value"}
        expect_mirror_follows east "$dir"
    done <<'STEPS'
add_record|A1|Ada
edit_phone|A1|+44 1000
edit_phone|K1|+44 2000
delete_record|A1|
add_record|A1|Ada Again
delete_record|K1|
delete_record|D1|
STEPS
    [[ $(site_rows west) == "$west_rows" ]] || fail "the mirror of east touched west's rows"
    [[ $(wc -l <"$watcher_said") == 1 ]] || fail "the watcher said: $(cat "$watcher_said")"
    # Rows written by another (an export, then a DELETE): the mirror reads
    # them back and mends them at its next step.
    "$admin" -C "$dir" export --format postgresql --to "$to" --site east 2>/dev/null || fail "the export failed"
    scratch_psql -c "DELETE FROM prisoners WHERE site = 'east'"
    edit_phone "$dir" A1 '+44 3000'
    expect_mirror_follows east "$dir"
    kill_watcher TERM
}

# A stand-in for the stopped server at its socket: it takes each connection
# and closes it at once, writing a line to FILE for each, so that the
# watcher's tries again can be counted.
turning_away=
turn_away_at_socket() {  # file
    local socket=$scratch_postgresql_dir/.s.PGSQL.5432
    rm -f "$socket"
    perl -MIO::Socket::UNIX -e '
        my ($path, $file) = @ARGV;
        my $listening = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $path, Listen => 8)
            or die "cannot listen on $path: $!";
        open(my $tries, ">>", $file) or die "cannot write $file: $!";
        $tries->autoflush(1);
        while (my $taken = $listening->accept) { print $tries "turned away\n"; close $taken; }
    ' "$socket" "$1" &
    turning_away=$!
    waits_for "the stand-in's socket" test -S "$socket"
}

stop_turning_away() {
    { kill "$turning_away" && wait "$turning_away"; } 2>/dev/null || true
    turning_away=
    rm -f "$scratch_postgresql_dir/.s.PGSQL.5432"
}

tried_at_least() {  # count file
    (($(wc -l <"$2" 2>/dev/null || echo 0) >= $1))
}

mirror_outages() {
    need_sqlite3
    local dir=$work/register rows=() i
    for ((i = 1; i <= 30; i++)); do rows+=("$(awkward_row "R$i")"); done
    make_register "$dir" "${rows[@]}"
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"

    # The server stops while the session works: the watcher goes on
    # recording, says so once, and catches up once the server is back.
    scratch_postgresql_halt || fail "the server did not stop"
    add_record "$dir" A1 Ada
    edit_phone "$dir" R3 '+44 1000'
    delete_record "$dir" R7
    # A few of the growing pauses pass: a stand-in at the server's socket
    # turns the watcher away twice.
    turn_away_at_socket "$work/tries"
    waits_for "two tries of the watcher's" tried_at_least 2 "$work/tries"
    stop_turning_away
    add_record "$dir" B2 Bob
    delete_record "$dir" A1
    expect_recorded "$dir"
    expect_said_once 'goes on recording' "the outage"
    scratch_postgresql_resume || fail "the server did not start again"
    expect_mirror_follows east "$dir"
    expect_said_once 'has caught up' "the catching up"
    [[ $(wc -l <"$watcher_said") == 3 ]] || fail "the watcher said more than its three lines: $(cat "$watcher_said")"

    # Killed with SIGKILL between changes, and started again.
    kill_watcher KILL
    edit_phone "$dir" R1 '+44 2000'
    delete_record "$dir" R2
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"

    # Killed in the middle of a step's transaction (a trigger holds the row
    # being written): the rows stay at the step before; started again, the
    # step is applied once.
    scratch_psql -c "CREATE FUNCTION slowly() RETURNS trigger LANGUAGE plpgsql AS
                 \$\$BEGIN IF NEW.pri_emergence = 'Slow' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END\$\$" \
        -c "CREATE TRIGGER slowly BEFORE INSERT OR UPDATE ON prisoners FOR EACH ROW EXECUTE FUNCTION slowly()"
    local before
    before=$(site_rows east)
    edit_phone "$dir" R4 Slow
    waits_for "the mirror's slow row" slow_row_reached
    kill_watcher KILL
    scratch_psql -c "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'" >/dev/null
    [[ $(site_rows east) == "$before" ]] || fail "the step cut short changed the site's rows"
    scratch_psql -c "DROP TRIGGER slowly ON prisoners"
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"
    kill_watcher TERM
}

# The history put back to an older copy of itself (a restore of the
# register directory from a backup, say), and other steps recorded since,
# without the mirror: the step the rows stand at has its number in this
# history, but it is another step. The rows are read back and mended, so
# that the record that step added and the history never held goes, and
# the ones it holds are there.
mirror_history_replaced() {
    need_sqlite3
    local dir=$work/register
    make_register "$dir" "$(awkward_row A1)"
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"
    add_record "$dir" B2 Bob
    expect_mirror_follows east "$dir"
    kill_watcher TERM
    cp "$dir/history.db" "$work/older.db"
    start_watcher "$dir" east
    add_record "$dir" Z9 Zed
    expect_mirror_follows east "$dir"
    kill_watcher TERM

    # Back to the older history; the register loses Z9 and gains C3 and
    # D4 while the watcher records without the mirror.
    cp "$work/older.db" "$dir/history.db"
    rm -f "$dir/history.db-wal" "$dir/history.db-shm"
    delete_record "$dir" Z9
    add_record "$dir" C3 Cy
    start_watcher "$dir"
    expect_recorded "$dir"
    add_record "$dir" D4 Dee
    expect_recorded "$dir"
    kill_watcher TERM
    (($(sqlite3 "$dir/history.db" "SELECT max(step) FROM steps") >= 4)) ||
        fail "the steps since the older copy were not recorded"

    start_watcher "$dir" east
    expect_mirror_follows east "$dir"
    kill_watcher TERM
}

mirror_mended() {
    need_sqlite3
    local dir=$work/register old=$work/old stalled
    make_register "$dir" "$(awkward_row A1)" "$(awkward_row B2)"
    start_watcher "$dir" east
    expect_mirror_follows east "$dir"
    stalled=$(scratch_psql -c "SELECT token FROM prisoners_sites WHERE site = 'east'")

    # A record an older system wrote in cp1252, appended as it is stored;
    # then a record that can be sent: the mirror waits, and says so once.
    register_encoding=cp1252 make_register "$old" "B210,René$(printf ',%.0s' {1..16})"
    cat "$old/filename" >>"$dir/filename"
    wait_for_said 'record 3, ID "B210": pri_name is not valid UTF-8; the mirror of site east of table prisoners'
    expect_in "$(cat "$watcher_said")" "waits at step 2 until it is mended (the register mixes 8-bit text with UTF-8" \
        "the mirror's sentence"
    add_record "$dir" C1 Cid
    expect_recorded "$dir"
    [[ $(scratch_psql -c "SELECT token FROM prisoners_sites WHERE site = 'east'") == "$stalled" ]] ||
        fail "the site's rows went past the step that cannot be sent"

    # Mended: the mirror goes on by itself, past the step it could not send.
    printf '%s\n' "$fields" "B210,René$(printf ',%.0s' {1..16})" >"$work/mended.csv"
    "$admin" -C "$dir" import --update "$work/mended.csv" 2>/dev/null || fail "the mend of B210 failed"
    wait_for_said "site east of table prisoners in database postgres on $scratch_postgresql_dir has caught up with step 4"
    expect_site_equals_register east "$dir"
    [[ $(said_times 'is not valid UTF-8') == 1 ]] || fail "the record was named more than once: $(cat "$watcher_said")"
    kill_watcher TERM
}

# ---------------------------------------------------------------------------
# Registers tied to their sites

# The register's identity, as its file holds it.
identity_of() {  # dir
    head -c 32 "$1/identity"
}

wrong_register() {
    local north=$work/north other=$work/other copy=$work/copy rows=() i before
    for ((i = 1; i <= 120; i++)); do rows+=("$(awkward_row "N$i")"); done
    make_register "$north" "${rows[@]}"
    make_register "$other" "$(awkward_row O1)" "$(awkward_row O2)"
    sync_site "$north" north >/dev/null
    [[ $(stat -c %a "$north/identity") == 600 ]] || fail "the identity is not mode 0600"
    [[ $(scratch_psql -c "SELECT register FROM prisoners_sites WHERE site = 'north'") == "$(identity_of "$north")" ]] ||
        fail "the site's row does not name its register"

    # From another register: refused, naming both, the site's rows untouched.
    before=$(site_rows north)
    local refusal="site north of table prisoners holds the rows of another register (identity $(identity_of "$north")),"
    expect_one_sentence_failure "a sync from another register" "$admin" -C "$other" sync --to "$to" --site north
    expect_in "$(cat "$work/err")" "$refusal not of the register in $other (identity $(identity_of "$other")); --replace-site" \
        "the sync's refusal"
    expect_one_sentence_failure "an export --site from another register" \
        "$admin" -C "$other" export --format postgresql --to "$to" --site north
    expect_in "$(cat "$work/err")" "$refusal" "the export's refusal"
    expect_one_sentence_failure "a mirror from another register" \
        timeout 120 "$admin" -C "$other" watch --to "$to" --site north
    expect_in "$(cat "$work/err")" "$refusal" "the mirror's refusal"
    [[ $(site_rows north) == "$before" ]] || fail "a refused write changed the site's rows"

    # A copy of the register directory is the same register.
    cp -a "$north" "$copy"
    add_record "$copy" C1 Copy
    expect_in "$(sync_site "$copy" north)" "1 added, 0 removed, 0 changed" "the sync from a copy of the directory"

    # Taken over: this register now is the site, and the old one is refused.
    expect_in "$(sync_site "$other" north --replace-site)" "2 added, 121 removed" "the sync that takes the site over"
    expect_site_equals_register north "$other"
    [[ $(scratch_psql -c "SELECT register FROM prisoners_sites WHERE site = 'north'") == "$(identity_of "$other")" ]] ||
        fail "the site's row does not name the register that took it over"
    expect_one_sentence_failure "a sync from the register the site was" "$admin" -C "$north" sync --to "$to" --site north

    # Most of a site's rows removed by its own register: refused without
    # --replace-site, saying how many.
    sync_site "$north" east >/dev/null
    truncate -s $((386 * 19)) "$north/filename"
    before=$(site_rows east)
    expect_one_sentence_failure "a sync removing most of the rows" "$admin" -C "$north" sync --to "$to" --site east
    expect_in "$(cat "$work/err")" "the sync would remove 101 of the 120 rows of site east of table prisoners" \
        "the sync's refusal"
    expect_one_sentence_failure "an export removing most of the rows" \
        "$admin" -C "$north" export --format postgresql --to "$to" --site east
    expect_in "$(cat "$work/err")" "the export would leave 19 of the 120 rows of site east of table prisoners" \
        "the export's refusal"
    [[ $(site_rows east) == "$before" ]] || fail "a refused write changed the site's rows"
    expect_in "$(sync_site "$north" east --replace-site)" "0 added, 101 removed" "the sync with --replace-site"
    expect_site_equals_register east "$north"
}

case $part in
    two_sites) two_sites ;;
    session) session_steps ;;
    failures) failures ;;
    mirror_session) mirror_session ;;
    copies) copies ;;
    mirror_outages) mirror_outages ;;
    mirror_history_replaced) mirror_history_replaced ;;
    mirror_mended) mirror_mended ;;
    wrong_register) wrong_register ;;
    *) fail "no part $part" ;;
esac
echo PASS
