#!/usr/bin/env bash
# Installs the Debian packages the build needs when any is missing: as root
# with apt-get, otherwise it stops with one line naming the command to run.
# `make` runs it before configuring, and so does `.ci/run`.
set -euo pipefail

# One package a line: the package, then what needs it.
needed_packages() {
  grep -v '^#' <<'TABLE' | awk 'NF { print $1 }'
# package          needed by
libcli11-dev       the admin tool's command line (headers only)
libsqlite3-dev     export --format sqlite
libpq-dev          export --format postgresql
libxxhash-dev      diff's digests of records (xxHash)
sqlite3            the tests and the benchmark, which read the exports back
postgresql         the tests' and the benchmark's throwaway servers (initdb, pg_ctl)
sqlite3-tools      the benchmark's sqldiff beside diff
TABLE
}

missing=()
for package in $(needed_packages); do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
if ((EUID != 0)); then
  echo "Missing Debian packages ${missing[*]}: run 'sudo apt-get update && sudo ${install[*]}'." >&2
  exit 1
fi
echo "Installing the missing Debian packages: ${missing[*]}" >&2
apt-get update -q >&2
DEBIAN_FRONTEND=noninteractive "${install[@]}" >&2
