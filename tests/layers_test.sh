#!/usr/bin/env bash
# The include rules of src/ (scripts/check-layers.sh):
#   tree     the source tree keeps them;
#   refused  a copy of it with one include that breaks a rule, for each
#            rule in turn, is refused, naming the file and the rule.
#
#   layers_test.sh tree|refused SOURCE_DIR
set -euo pipefail

mode=$1
source_dir=$2
check=$source_dir/scripts/check-layers.sh

if [[ $mode == tree ]]; then
    exec bash "$check" "$source_dir/src"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# file under src | the line added at its top | what the refusal says
cases=(
    'admin/base/result.hpp|#include "command.hpp"|admin/base/result.hpp: includes "command.hpp", a file of the command layer'
    'admin/time/instants.hpp|#include "sites/sent_copy.hpp"|time/ includes only the folders below it (base)'
    'admin/base/output.cpp|#include "progress.hpp"|an include names its folder ("base/progress.hpp")'
    'admin/base/messages.hpp|#include "base/output.hpp"|a circle of includes'
    'storage.hpp|#include "admin/base/result.hpp"|the shared modules include none of it'
    'record.hpp|#include "text.hpp"|record includes only: no module of ours'
    'admin/exchange/csv.cpp|#include "screens.hpp"|the menu program'"'"'s or a program'"'"'s main'
    'admin/exchange/csv.cpp|#include "no_such.hpp"|which is no file of ours'
    'admin/extra/new.hpp|#pragma once|src/admin/extra: a folder with no place in the stack'
)

cp -r "$source_dir/src" "$scratch/src"
failed=0
for c in "${cases[@]}"; do
    IFS='|' read -r file line expected <<<"$c"
    # The one file changed, and put back after.
    rm -rf "$scratch/before"
    [[ -e $scratch/src/$file ]] && cp "$scratch/src/$file" "$scratch/before"
    mkdir -p "$(dirname "$scratch/src/$file")"
    { echo "$line"; cat "$scratch/before" 2>/dev/null || true; } >"$scratch/src/$file"
    if said=$(bash "$check" "$scratch/src" 2>&1); then
        echo "FAIL: $file with $line was not refused" >&2
        failed=1
    elif [[ $said != *"$expected"* ]]; then
        echo "FAIL: $file with $line was refused without saying: $expected" >&2
        echo "$said" >&2
        failed=1
    fi
    if [[ -e $scratch/before ]]; then
        cp "$scratch/before" "$scratch/src/$file"
    else
        rm "$scratch/src/$file"
        rmdir --ignore-fail-on-non-empty "$(dirname "$scratch/src/$file")"
    fi
done
exit $failed
