#!/usr/bin/env bash
# Smoke tests of the benchmark, on a tiny register:
#   smoke_test.sh register GENERATOR    the generator's register
#   smoke_test.sh bench RUN_SH BUILD    the whole benchmark, end to end
set -euo pipefail

work=$(mktemp -d -t prisoner-bench-test.XXXXXX)
trap 'rm -rf -- "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The IDs of a register, one a line (the first 10 bytes of each record, in hex).
ids_of() {
    od -A n -v -t x1 -w386 "$1" | cut -c1-30
}

hex_id() {
    printf '%-10s' "$1" | tr ' ' '\0' | od -A n -v -t x1 -w10
}

check_register() {
    local generator=$1 count=2000 ids last absent new
    cd "$work"
    ids=$("$generator" "$count") || fail "the generator failed"
    read -r last absent new <<<"$ids"
    [[ -f filename ]] || fail "no file named filename by default"
    (($(stat -c %s filename) == count * 386)) || fail "size $(stat -c %s filename), not $((count * 386))"

    ids_of filename >all_ids
    (($(sort -u all_ids | wc -l) == count)) || fail "the IDs are not distinct"
    [[ $(tail -n 1 all_ids) == "$(hex_id "$last")" ]] || fail "$last is not the last record's ID"
    for id in "$absent" "$new"; do
        [[ $id != "$last" ]] && ! grep -qxF -- "$(hex_id "$id")" all_ids || fail "$id is stored"
    done
    # Every field ends within its width: a NUL at each field's last byte.
    od -A n -v -t x1 -w386 filename | awk '
        BEGIN { n = split("9 39 45 55 75 95 115 135 175 195 215 235 285 305 325 345 365 385", last) }
        { for (i = 1; i <= n; i++) if ($(last[i] + 1) != "00") { print last[i]; exit 1 } }' >unended ||
        fail "a field ending at byte $(cat unended) has no NUL"

    "$generator" "$count" again >/dev/null
    cmp -s filename again || fail "the same count gave another register"
    for bad in 0 -5 12x ''; do
        if "$generator" "$bad" ignored 2>/dev/null; then fail "count '$bad' was accepted"; fi
    done
}

check_bench() {
    local run_sh=$1 build=$2 report=$work/report
    if [[ ! -x /usr/bin/time ]]; then
        echo "SKIP: the benchmark needs /usr/bin/time (Debian package time)"
        exit 77
    fi
    mkdir "$work/scratch"
    bash "$run_sh" -n 2000 -r 1 -d "$work/scratch" -b "$build" -c "$work/results.svg" >"$report" 2>&1 ||
        fail "the benchmark failed: $(cat "$report")"
    # The chart: a panel for each job, the tool's line in each.
    local panels
    panels=$(grep -c '<g transform=' "$work/results.svg" || true)
    ((panels >= 17)) && [[ $(head -c 4 "$work/results.svg") == '<svg' ]] ||
        fail "the chart has $panels panels: $(head -c 300 "$work/results.svg")"
    local row
    for row in 'search, ID not stored' 'edit the last record' 'add a new ID' 'delete one record' \
        'list to the end' 'check' 'find, any field' 'sqlite3 LIKE, any' 'report summary' 'backup' \
        'export csv' 'import csv' 'export sqlite' 'diff' 'sqldiff, SQLite' 'restore' 'watch add' 'watch edit' 'watch delete'; do
        grep -q "^$row " "$report" || fail "no row for '$row' in: $(cat "$report")"
    done
    grep -q '^export postgresql ' "$report" || grep -q '^PostgreSQL pair skipped: ' "$report" ||
        fail "neither a PostgreSQL row nor why it is missing in: $(cat "$report")"
    [[ -z $(ls -A "$work/scratch") ]] || fail "the benchmark left files behind"
}

case ${1:-} in
    register) check_register "$2" ;;
    bench) check_bench "$2" "$3" ;;
    *) fail "usage: smoke_test.sh register GENERATOR | bench RUN_SH BUILD" ;;
esac
echo PASS
