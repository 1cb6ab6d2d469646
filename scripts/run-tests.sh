#!/usr/bin/env bash
# Runs every test of one build tree with CTest, then prints the ten that
# took longest, so that one sees where the suite's time goes.
#
#   scripts/run-tests.sh BUILD_DIR JOBS
set -uo pipefail

build=$1
jobs=$2
report=ctest-times.xml  # in the build tree, as CTest takes it

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --output-junit "$report"
status=$?

if [[ -f $build/$report ]]; then
    echo "The slowest tests of $build (seconds):"
    sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".*/\2 \1/p' "$build/$report" |
        sort -rn | head -n 10 | awk '{ printf "  %8.2f  %s\n", $1, $2 }'
fi
exit "$status"
