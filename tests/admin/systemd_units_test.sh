#!/usr/bin/env bash
# The systemd units as `cmake --install` puts them, the scheduled backups'
# and the history's watcher's: verified by systemd-analyze where it is
# present, and each service's own command line run on a scratch register,
# as systemd would run it for the instance naming that register's
# directory.
#
#   systemd_units_test.sh verify        BUILD_DIR
#   systemd_units_test.sh command       BUILD_DIR
#   systemd_units_test.sh watch-verify  BUILD_DIR
#   systemd_units_test.sh watch-command BUILD_DIR
#
# Exit status 77 means a tool the check needs is missing (CTest: skipped).
set -euo pipefail

readonly skipped=77
# shellcheck source=../support/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/prisoner-units.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

prefix=$scratch/prefix
units=$prefix/lib/systemd/system
service=$units/prisoner-record-backup@.service
timer=$units/prisoner-record-backup@.timer
watch_service=$units/prisoner-record-watch@.service
admin=$prefix/bin/prisoner-record-admin

install_units() {  # build-dir
    cmake --install "$1" --prefix "$prefix" >"$scratch/install.log" \
        || { cat "$scratch/install.log" >&2; fail "cmake --install"; }
    [[ -f $service && -f $timer && -f $watch_service ]] || fail "the units are not installed in $units"
    # Installs of one build into other prefixes run beside this one: each
    # unit names this install's own admin tool.
    local unit
    for unit in "$service" "$watch_service"; do
        grep -q "^ExecStart=$admin " "$unit" || fail "$unit does not name $admin: $(grep ExecStart "$unit")"
    done
}

verify_units() {  # unit-file-name...
    command -v systemd-analyze >/dev/null || {
        echo "systemd-analyze (Debian package systemd) is not installed: the units are not verified"
        exit $skipped
    }
    local instance unit out
    instance=$(systemd-escape --path "/srv/prisoner register")
    for unit in "$@"; do
        unit=${unit/@./@$instance.}
        # Its Documentation= page is looked up with man: the installed one.
        out=$(MANPATH=$prefix/share/man systemd-analyze verify "$units/$unit" 2>&1) \
            || fail "systemd-analyze verify of $unit: $out"
        [[ -z $out ]] || fail "systemd-analyze verify of $unit warns: $out"
    done
}

check_verify() {
    verify_units prisoner-record-backup@.service prisoner-record-backup@.timer
    grep -qx 'OnCalendar=daily' "$timer" || fail "the timer is not daily"
    grep -qx 'Persistent=true' "$timer" || fail "the timer is not persistent"
    grep -q "^ExecStart=$prefix/bin/prisoner-record-admin " "$service" \
        || fail "the service does not name the installed admin tool: $(grep ExecStart "$service")"
}

# A service's command line, its words as systemd splits them, with %f
# and the Environment= settings put in.
command_words() {  # register-directory [service-file]
    local instance f line word unit=${2:-$service}
    instance=$(systemd-escape --path "$1")
    f=/$(systemd-escape --unescape "$instance")
    [[ $f == "$1" ]] || fail "the instance $instance names $f, not $1"
    local -A settings=()
    for word in $(sed -n 's/^Environment=//p' "$unit"); do settings[${word%%=*}]=${word#*=}; done
    line=$(sed -n 's/^ExecStart=//p' "$unit")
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

check_watch_verify() {
    verify_units prisoner-record-watch@.service
    grep -qx 'Restart=on-failure' "$watch_service" || fail "the watcher is not started again when it fails"
    grep -qx "ExecStart=$admin -C %f watch" "$watch_service" \
        || fail "the watcher's service does not name the installed admin tool: $(grep ExecStart "$watch_service")"
}

# The watcher's command line records the register's first state and a
# change, and stops with status 0 on SIGTERM, as systemd stops it.
check_watch_command() {
    command -v systemd-escape >/dev/null || { echo "systemd-escape (Debian package systemd) is not installed"; exit $skipped; }
    local register="$scratch/srv/a register" watcher status=0
    mkdir -p "$register"
    head -c $((386 * 5)) /dev/zero | tr '\0' 'a' >"$register/filename"
    command_words "$register" "$watch_service"
    "${words[@]}" 2>"$scratch/watch.err" &
    watcher=$!
    waits_for "the first step" "$admin" -C "$register" log
    head -c 386 /dev/zero | tr '\0' 'b' >>"$register/filename"
    waits_for "the step of the change" sh -c "'$admin' -C '$register' log --format csv | grep -q '^2,'"
    kill -TERM "$watcher"
    wait "$watcher" || status=$?
    [[ $status -eq 0 ]] || { cat "$scratch/watch.err" >&2; fail "the watcher ended with status $status on SIGTERM"; }
    [[ $(stat -c %a "$register/history.db") == 600 ]] || fail "the history is not mode 0600"
}

case ${1-} in
    verify) install_units "$2"; check_verify ;;
    command) install_units "$2"; check_command ;;
    watch-verify) install_units "$2"; check_watch_verify ;;
    watch-command) install_units "$2"; check_watch_command ;;
    *) echo "usage: $0 verify|command|watch-verify|watch-command BUILD_DIR" >&2; exit 2 ;;
esac

