#!/usr/bin/env bash
# The report page in a real headless browser: Debian's chromium, driven by
# playwright-core (pinned in report_page/package-lock.json, installed here
# into the build tree with npm ci, never at build time).
#
#   report_page_test.sh ADMIN_BIN WORK_DIR
#
# When the browser cannot start the test is skipped (status 77) with the
# reason, except under CI=true, where that fails: a skip would hide every
# fault of the page.
set -euo pipefail

admin=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
skipped=77
# shellcheck source=../support/lib.sh
source "$here/../support/lib.sh"

cannot() {
    if [[ ${CI:-} == true ]]; then
        echo "FAIL (CI): $*" >&2
        exit 1
    fi
    echo "skipped: $*"
    exit $skipped
}

browser=$(command -v chromium || command -v chromium-browser || true)
[[ -n $browser ]] || cannot "no chromium on PATH (Debian package chromium)"
command -v node >/dev/null && command -v npm >/dev/null || cannot "node and npm are needed"

mkdir -p "$work"
work=$(cd "$work" && pwd)
scratch=$(mktemp -d "$work/run.XXXXXX")
trap 'rm -rf -- "$scratch"' EXIT

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$scratch/probe")
((EUID != 0)) || flags+=(--no-sandbox)
timeout 120 "$browser" "${flags[@]}" --dump-dom about:blank >"$scratch/probe.out" 2>&1 ||
    cannot "chromium does not start: $(tail -n 3 "$scratch/probe.out")"

# playwright-core at the version the lock file pins; again only when the
# lock changed.
if ! cmp -s "$here/report_page/package-lock.json" "$work/package-lock.json" || [[ ! -d $work/node_modules ]]; then
    cp "$here/report_page/package.json" "$here/report_page/package-lock.json" "$work/"
    (cd "$work" && timeout 240 npm ci --no-audit --no-fund --loglevel=error) >"$scratch/npm.out" 2>&1 ||
        cannot "npm ci of playwright-core failed: $(tail -n 3 "$scratch/npm.out")"
fi
cp "$here/report_page/check_page.mjs" "$work/"

# A register holding the hostile texts, brought in by import as an office
# would.
register=$scratch/register
mkdir "$register"
{
    echo "$fields"
    echo 'A1,<script>alert(1)</script>,34,Female,,,,,Theft,,,,,2024-01-01,2025-01-20,,,'
    echo 'A2,Bob Ray,19,<b>M</b>,,,,,"""><img src=x onerror=alert(1)>",,,,,,20 January 2025,,,'
    echo 'A3,Cy Dunn,45,Male,,,,,Theft,,,,,,2025-03-01,,,'
    echo 'A4,Dee Fox,52,Female,,,,,Fraud,,,,,,soon,,,'
    echo 'A5,<img src=x onerror=alert(2)>,61,Male,,,,,<script>alert(1)</script>,,,,,,2024-12-01,,,'
} >"$scratch/records.csv"
"$admin" -C "$register" import "$scratch/records.csv" >/dev/null 2>"$scratch/import.err" ||
    { cat "$scratch/import.err" >&2; exit 1; }
for kind in releases summary; do
    "$admin" -C "$register" report "$kind" --today 2025-01-15 --format html -o "$scratch/$kind.html" 2>/dev/null
done

cd "$work"
node check_page.mjs "$browser" "$scratch/profile" "$scratch/releases.html:0" "$scratch/summary.html:3"
