#!/usr/bin/env bash
# Installing the programs as a system would: the install tree, the manual
# pages, and the Debian package with a scripted session of the installed
# programs. Everything happens in scratch directories made at run time.
#
#   install_test.sh tree    BUILD_DIR
#   install_test.sh man     SOURCE_DIR
#   install_test.sh package BUILD_DIR
#
# The package's check also runs two parts of the sites test with the
# installed admin tool: two sites in one table, and the live mirror.
#
# Exit status 77 means a tool the check needs is missing (CTest: skipped).
set -euo pipefail

readonly skipped=77
readonly pages=(prisoner-record prisoner-record-passwd prisoner-record-admin)

# shellcheck source=support/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/lib.sh"
note() { echo "-- $*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/prisoner-install.XXXXXX")
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT

expect_file() {  # path
    [[ -f $1 ]] || fail "missing $1"
}
expect_executable() {  # path
    [[ -f $1 && -x $1 ]] || fail "missing or not executable: $1"
}
expect_in() {  # text-file needle description
    grep -qF -- "$2" "$1" || { cat "$1" >&2; fail "$3: no \"$2\""; }
}

# The page that `man` finds for name under a manual tree, and that it lies
# in section 1 of that tree.
expect_man_page() {  # mandir name
    local found
    if command -v man >/dev/null; then
        found=$(MANPATH=$1 man -w "$2") || fail "man finds no page $2 under $1"
    else
        found=$(ls "$1/man1/$2.1"* 2>/dev/null | head -n1)
    fi
    [[ $found == "$1/man1/$2.1"* ]] || fail "page $2 is at '$found', not in $1/man1"
}

# A program that cannot start says why on standard error and exits 1: a
# check that an installed binary runs at all.
expect_refuses_without_login() {  # program
    local register=$scratch/no-login out=$scratch/no-login.out
    mkdir -p "$register"
    local status=0
    (cd "$register" && "$1" </dev/null >"$out" 2>&1) || status=$?
    [[ $status -eq 1 ]] || { cat "$out" >&2; fail "$1 without login.conf: status $status, want 1"; }
    expect_in "$out" login.conf "$1 without login.conf"
}

check_tree() {
    local build=$1 prefix=$scratch/prefix
    note "cmake --install into a scratch prefix"
    cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" \
        || { cat "$scratch/install.log" >&2; fail "cmake --install"; }
    local program
    for program in "${pages[@]}"; do
        expect_executable "$prefix/bin/$program"
        expect_man_page "$prefix/share/man" "$program"
    done
    expect_only_programs_and_pages "$prefix"
    expect_refuses_without_login "$prefix/bin/prisoner-record"
}

# Nothing but the three programs, their pages and the systemd units (the
# scheduled backups', the watcher's) lands in the prefix (no test, benchmark or library files).
expect_only_programs_and_pages() {  # prefix
    local extra
    extra=$(cd "$1" && find . -type f -o -type l | sed 's|^\./||' |
            grep -vxE 'bin/prisoner-record(-passwd|-admin)?|share/man/man1/prisoner-record(-passwd|-admin)?\.1(\.gz)?|lib/systemd/system/prisoner-record-(backup@\.(service|timer)|watch@\.service)' || true)
    [[ -z $extra ]] || fail "installed more than the programs, their pages and units: $extra"
}

# ---------------------------------------------------------------------------
# Manual pages

lint_page() {  # page
    local out=$scratch/lint.out linted=0
    if command -v groff >/dev/null; then
        groff -ww -man -z "$1" >"$out" 2>&1 || { cat "$out" >&2; fail "groff on $1"; }
        [[ ! -s $out ]] || { cat "$out" >&2; fail "groff warns about $1"; }
        linted=1
    fi
    if command -v mandoc >/dev/null; then
        mandoc -T lint -W warning "$1" >"$out" 2>&1 || { cat "$out" >&2; fail "mandoc on $1"; }
        [[ ! -s $out ]] || { cat "$out" >&2; fail "mandoc warns about $1"; }
        linted=1
    fi
    return $((1 - linted))
}

# The page as a reader sees it, in plain ASCII, on standard output; any
# message from the formatter is a failure.
render_page() {  # page
    local err=$scratch/render.err
    if command -v man >/dev/null; then
        LC_ALL=C MANWIDTH=80 man -l "$1" 2>"$err"
    elif [[ $1 == *.gz ]]; then
        gzip -dc "$1" | groff -man -Tascii -P-cbou 2>"$err"
    else
        groff -man -Tascii -P-cbou "$1" 2>"$err"
    fi
    [[ ! -s $err ]] || { cat "$err" >&2; fail "rendering $1 warns"; }
}

expect_sections() {  # rendered-page sections...
    local text=$1 section
    shift
    for section in "$@"; do
        grep -qx -- "$section" "$text" || fail "$text: no section $section"
    done
}

# The record layout table of the manual must be the one the program uses:
# each field's offset and width, in storage order, as record.hpp fixes them.
expect_record_layout() {  # rendered-page record.hpp
    local layout=$scratch/layout expected=$scratch/layout.expected
    grep -oE 'char +pri_[a-z]+\[[0-9]+\]|char +place_court\[[0-9]+\]' "$2" |
        sed -E 's/char +([a-z_]+)\[([0-9]+)\]/\1 \2/' |
        awk '{ print $1, offset + 0, $2; offset += $2 }' >"$expected"
    awk '$3 ~ /^(pri_|place_court)/ && $1 ~ /^[0-9]+$/ { print $3, $1, $2 }' "$1" >"$layout"
    [[ $(wc -l <"$expected") -eq 18 ]] || fail "read $(wc -l <"$expected") fields from $2"
    diff -u "$expected" "$layout" >&2 || fail "record layout in the manual differs from $2"
}

check_man() {
    local source=$1 name page text
    for name in "${pages[@]}"; do
        page=$source/man/$name.1
        note "lint $name.1"
        lint_page "$page" || { echo "neither groff nor mandoc is installed"; exit $skipped; }
        text=$scratch/$name.txt
        render_page "$page" >"$text"
        grep -qE "^ +$name - " "$text" || fail "$name.1: NAME line is not '$name - ...'"
        expect_sections "$text" NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" SECURITY EXAMPLES
    done
    expect_record_layout "$scratch/prisoner-record.txt" "$source/src/record.hpp"
}

# ---------------------------------------------------------------------------
# Debian package

build_package() {  # build-dir out-dir
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$2" >"$scratch/cpack.log" 2>&1 \
        || { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
    local debs=("$2"/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack left ${#debs[@]} packages in $2"
    echo "${debs[0]}"
}

check_control() {  # deb
    local field
    [[ $(dpkg-deb -f "$1" Package) == prisoner-record ]] || fail "package name"
    field=$(dpkg-deb -f "$1" Depends)
    note "Depends: $field"
    [[ ,$field, =~ ,\ *libcrypt1[\ ,\(] ]] || fail "Depends names no libcrypt1: $field"
    for field in Maintainer Section Description; do
        [[ -n $(dpkg-deb -f "$1" "$field") ]] || fail "control has no $field"
    done
}

# The scripted runs the manual pages show, taken from their EXAMPLES as a
# reader would copy them: every example line that pipes into `program`.
example_runs() {  # rendered-page program
    sed -n "s/^ *\\$ \\(.*| $2\\)\$/\\1/p" "$1"
}

# Runs every scripted example of a program's installed page in register;
# each must end with status 0 (and show `expected`, when given), and the
# page must have one.
run_page_examples() {  # root program register [expected]
    local text=$scratch/$2.txt command ran=0
    render_page "$1/usr/share/man/man1/$2.1"* >"$text"
    while IFS= read -r command; do
        note "example: $command"
        run_scripted "$1/usr/bin" "$3" "$scratch/example.out" "$command"
        [[ -z ${4-} ]] || expect_in "$scratch/example.out" "$4" "example '$command'"
        ran=1
    done < <(example_runs "$text" "$2")
    [[ $ran -eq 1 ]] || fail "the page of $2 shows no scripted run"
}

run_scripted() {  # bin-dir register out command
    local status=0
    (cd "$2" && PATH=$1:$PATH bash -c "$4") >"$3" 2>&1 </dev/null || status=$?
    [[ $status -eq 0 ]] || { cat "$3" >&2; fail "'$4' exited $status"; }
}

# A full session: log in, add one record, page through the register, leave.
readonly session_input='jail\nopen\nk1\nBob\nA7\nBob Stone\nmale\n41\n80 kg\n180 cm\nbrown\ngrey\ntheft\nLeeds\nCrown Court\nJ. Hale\nthree years\n2024-01-10\n2027-01-10\nAnn Stone\nsister\n0113 496 0000\nnk4\nkk6\nk'

check_session() {  # root register
    local bin=$1/usr/bin register=$2 out=$scratch/session.out status=0
    printf "$session_input" | (cd "$register" && "$bin/prisoner-record") >"$out" 2>&1 || status=$?
    [[ $status -eq 0 ]] || { cat "$out" >&2; fail "session exited $status"; }
    local shown
    for shown in "LOGIN IS SUCCESSFUL" "YOUR RECORD IS ADDED..." \
                 "PRISONER'S NAME IS: Bob Stone" "PRISONER'S CRIME IS: theft" \
                 "EMERGENCY CONTACT'S PHONE NUMBER IS: 0113 496 0000" \
                 "THANK YOU FOR USING THIS SOFTWARE"; do
        expect_in "$out" "$shown" "session"
    done
    [[ $(stat -c %s "$register/filename") -eq 386 ]] || fail "filename is not one record"
    [[ $(stat -c %a "$register/filename") == 600 ]] || fail "filename is not mode 0600"
    [[ $(stat -c %a "$register/login.conf") == 600 ]] || fail "login.conf is not mode 0600"
    [[ ! -e $register/temp ]] || fail "temp left behind"
}

check_package() {
    local build=$1
    command -v cpack >/dev/null && command -v dpkg-deb >/dev/null \
        || { echo "cpack or dpkg-deb is not installed"; exit $skipped; }
    note "cpack -G DEB"
    local deb
    deb=$(build_package "$build" "$scratch/out")
    note "built ${deb##*/}"
    check_control "$deb"

    local root=$scratch/root
    dpkg -x "$deb" "$root"
    local name
    for name in "${pages[@]}"; do
        expect_executable "$root/usr/bin/$name"
        expect_man_page "$root/usr/share/man" "$name"
    done
    expect_file "$root/usr/lib/systemd/system/prisoner-record-backup@.timer"
    expect_in "$root/usr/lib/systemd/system/prisoner-record-backup@.service" \
        "ExecStart=/usr/bin/prisoner-record-admin -C %f backup" "the backup service"
    expect_in "$root/usr/lib/systemd/system/prisoner-record-watch@.service" \
        "ExecStart=/usr/bin/prisoner-record-admin -C %f watch" "the watcher's service"

    # First start as the manual pages show it: set the login through a
    # pipe, then a scripted session, then the page's own example run.
    local register=$scratch/register
    mkdir "$register"
    run_page_examples "$root" prisoner-record-passwd "$register"
    expect_file "$register/login.conf"
    note "scripted session of the installed program"
    check_session "$root" "$register"
    run_page_examples "$root" prisoner-record "$register" "THANK YOU FOR USING THIS SOFTWARE"
    note "the admin tool's examples on that register"
    run_admin_examples "$root" "$register"
    check_sites "$root/usr/bin"
}

# export --site, sync and watch --to of the installed programs against a
# server of the test's own. Without a server here the sites test says why
# and this part is left out; under CI=true it fails instead.
check_sites() {  # bin
    local project part status
    project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    for part in two_sites mirror_session; do
        note "sites: $part with the installed programs"
        status=0
        bash "$project/tests/admin/sites_postgresql_test.sh" "$1" \
            "$project/scripts/scratch-postgresql.sh" "$part" >"$scratch/sites.out" 2>&1 || status=$?
        case $status in
            0) ;;
            "$skipped") note "left out: $(tail -n1 "$scratch/sites.out")"; return ;;
            *) cat "$scratch/sites.out" >&2; fail "sites: $part with the installed programs" ;;
        esac
    done
}

# The admin tool's examples that work in the register directory itself
# (those with -C name a directory elsewhere), each with status 0, on the
# register of the scripted session: it holds Bob Stone.
run_admin_examples() {  # root register
    local text=$scratch/admin.txt command ran=0
    render_page "$1/usr/share/man/man1/prisoner-record-admin.1"* >"$text"
    while IFS= read -r command; do
        note "example: $command"
        run_scripted "$1/usr/bin" "$2" "$scratch/example.out" "$command"
        ran=$((ran + 1))
    done < <(sed -n 's/^ *\$ \(prisoner-record-admin [^-].*\)$/\1/p' "$text")
    [[ $ran -ge 3 ]] || fail "the page of prisoner-record-admin shows $ran examples to run"
    expect_in "$2/stone.csv" "A7,Bob Stone,41" "find --format csv"
    expect_in "$2/all.csv" "A7,Bob Stone,41" "export"
    expect_file "$2/register.db"
    local backups=("$2"/backups/filename-*) kept=("$2"/filename.before-restore-*)
    [[ ${#backups[@]} -eq 1 && ${#kept[@]} -eq 1 ]] || fail "the examples left ${#backups[@]} backups and ${#kept[@]} kept copies"
    cmp -s "$2/filename" "${backups[0]}" || fail "the backup differs from the register"
    cmp -s "$2/filename" "${kept[0]}" || fail "the kept copy differs from the register"
}

case ${1-} in
    tree) check_tree "$2" ;;
    man) check_man "$2" ;;
    package) check_package "$2" ;;
    *) echo "usage: $0 tree BUILD_DIR | man SOURCE_DIR | package BUILD_DIR" >&2; exit 2 ;;
esac
note "passed"
