#!/usr/bin/env bash
# scripts/scratch-postgresql.sh where no server can be started: skipped
# (77, "SKIP: ...") on a developer's machine, failed (1, "FAIL: ...") under
# CI=true, where the package step has installed the server.
#
#   scratch_server_test.sh SCRATCH_SERVER
set -euo pipefail

# shellcheck source=../../scripts/scratch-postgresql.sh
source "$1"
# No initdb or pg_ctl to be found.
scratch_postgresql_bin() { return 1; }

for ci in "" true; do
    status=0
    said=$(CI=$ci scratch_postgresql_start) || status=$?
    if [[ $ci == true ]]; then
        expected_status=1 expected_word=FAIL
    else
        expected_status=77 expected_word=SKIP
    fi
    ((status == expected_status)) || { echo "FAIL: CI='$ci' gave status $status: $said" >&2; exit 1; }
    [[ $said == "$expected_word: no PostgreSQL server here"* ]] || { echo "FAIL: CI='$ci' said: $said" >&2; exit 1; }
done
echo PASS
