#!/usr/bin/env bash
# The scheduled backups' systemd units as `cmake --install` puts them:
# verified by systemd-analyze where it is present, and the service's own
# command line run on a scratch register, as systemd would run it for the
# instance naming that register's directory.
#
#   backup_units_test.sh verify  BUILD_DIR
#   backup_units_test.sh command BUILD_DIR
#
# Exit status 77 means a tool the check needs is missing (CTest: skipped).
set -euo pipefail

readonly skipped=77
fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/prisoner-units.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

prefix=$scratch/prefix
units=$prefix/lib/systemd/system
service=$units/prisoner-record-backup@.service
timer=$units/prisoner-record-backup@.timer

install_units() {  # build-dir
    cmake --install "$1" --prefix "$prefix" >"$scratch/install.log" \
        || { cat "$scratch/install.log" >&2; fail "cmake --install"; }
    [[ -f $service && -f $timer ]] || fail "the units are not installed in $units"
}

check_verify() {
    command -v systemd-analyze >/dev/null || {
        echo "systemd-analyze (Debian package systemd) is not installed: the units are not verified"
        exit $skipped
    }
    local instance unit out
    instance=$(systemd-escape --path "/srv/prisoner register")
    for unit in service timer; do
        # Its Documentation= page is looked up with man: the installed one.
        out=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/prisoner-record-backup@$instance.$unit" 2>&1) \
            || fail "systemd-analyze verify of the $unit: $out"
        [[ -z $out ]] || fail "systemd-analyze verify of the $unit warns: $out"
    done
    grep -qx 'OnCalendar=daily' "$timer" || fail "the timer is not daily"
    grep -qx 'Persistent=true' "$timer" || fail "the timer is not persistent"
    grep -q "^ExecStart=$prefix/bin/prisoner-record-admin " "$service" \
        || fail "the service does not name the installed admin tool: $(grep ExecStart "$service")"
}

# The service's command line, its words as systemd splits them, with %f
# and the Environment= settings put in.
command_words() {  # register-directory
    local instance f line word
    instance=$(systemd-escape --path "$1")
    f=/$(systemd-escape --unescape "$instance")
    [[ $f == "$1" ]] || fail "the instance $instance names $f, not $1"
    local -A settings=()
    for word in $(sed -n 's/^Environment=//p' "$service"); do settings[${word%%=*}]=${word#*=}; done
    line=$(sed -n 's/^ExecStart=//p' "$service")
    read -ra words <<<"$line"
    for i in "${!words[@]}"; do
        word=${words[$i]}
        [[ $word != %f ]] || word=$f
        if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then word=${settings[${BASH_REMATCH[1]}]}; fi
        words[$i]=$word
    done
}

check_command() {
    command -v systemd-escape >/dev/null || { echo "systemd-escape (Debian package systemd) is not installed"; exit $skipped; }
    local register="$scratch/srv/a register" i
    mkdir -p "$register/backups"
    head -c $((386 * 20)) /dev/urandom >"$register/filename"
    # 30 backups of the dated name already there, and a file of another name.
    for i in $(seq -w 0 29); do echo "old $i" >"$register/backups/filename-20250101T0000${i}Z"; done
    echo "keep me" >"$register/backups/notes"
    command_words "$register"
    for i in 1 2; do
        "${words[@]}" >"$scratch/run.out" 2>&1 || { cat "$scratch/run.out" >&2; fail "the service's command line: ${words[*]}"; }
    done
    local dated
    dated=$(ls "$register/backups" | grep -cxE 'filename-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?')
    [[ $dated -eq 30 ]] || fail "$dated dated backups kept, not 30"
    [[ ! -e $register/backups/filename-20250101T000000Z && ! -e $register/backups/filename-20250101T000001Z ]] \
        || fail "the two oldest backups were kept"
    [[ $(cat "$register/backups/notes") == "keep me" ]] || fail "another file was touched"
    local newest
    newest=$(ls "$register/backups" | grep -vE '^filename-20250101T|^notes$' | head -n 1)
    cmp -s "$register/filename" "$register/backups/$newest" || fail "the backup differs from the register"
}

case ${1-} in
    verify) install_units "$2"; check_verify ;;
    command) install_units "$2"; check_command ;;
    *) echo "usage: $0 verify BUILD_DIR | command BUILD_DIR" >&2; exit 2 ;;
esac
