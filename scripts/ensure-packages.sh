#!/usr/bin/env bash
# Installs the Debian packages of the table beside this script (packages)
# that are marked for any of the given needs and are missing: as root with
# apt-get, otherwise it stops with one line naming the command to run.
#
#   scripts/ensure-packages.sh NEED...      NEED: build or test
#
# `make` and `make run` ask for build; `make test` and `make bench` for
# build and test.
set -euo pipefail

table=$(dirname "$0")/packages
for need in "$@"; do
    [[ $need == build || $need == test ]] || set --
done
(($# > 0)) || { echo "usage: $0 NEED... (build, test)" >&2; exit 2; }

# The packages marked for any of the needs, in the table's order; a line
# marked for neither need is a mistake in the table.
wanted_packages() {
    awk -v needs=" $* " '
        /^#/ || NF == 0 { next }
        $2 != "build" && $2 != "test" {
            print FILENAME ":" FNR ": \"" $2 "\" is neither build nor test" >"/dev/stderr"
            exit 1
        }
        index(needs, " " $2 " ") { print $1 }' "$table"
}

wanted=$(wanted_packages "$@")
missing=()
for package in $wanted; do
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
export DEBIAN_FRONTEND=noninteractive
apt-get update -q </dev/null >&2
"${install[@]}" </dev/null >&2
