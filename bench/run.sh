#!/usr/bin/env bash
# Times the program's operations on a large register against the raw cost of
# the same file work, and reports its peak memory; then, on the same
# register in the same run, the tools beside it (bench/admin.sh,
# bench/exchange.sh, bench/restore_diff.sh, bench/watch.sh, bench/sites.sh).
# The whole run is made at each size from 10,000 records up to COUNT (each
# power of ten, then COUNT), and the chart of every job's time against the
# register's size written (bench/chart.sh).
#
#   bench/run.sh [-n COUNT] [-r ROUNDS] [-d DIR] [-b BUILD_DIR] [-c CHART]
#
#   -n COUNT      records in the largest register (default 1000000, 386 MB)
#   -r ROUNDS     timed rounds; each figure is the median of them (default 21;
#                 the listing runs in every third)
#   -d DIR        where the scratch directory goes (default: $TMPDIR or the
#                 system's temporary directory); it is removed at the end
#   -b BUILD_DIR  where the built programs are (default: build)
#   -c CHART      where the chart goes (default: bench/results.svg)
#
# Every run is a whole run of the program in scripted mode (standard input
# from a file, standard output to /dev/null): login, one operation, exit.
# The same script run on an empty register gives the cost of start-up and
# login, which is taken off. The raw costs are measured with dd on the same
# file in the same round. The register stays in the page cache throughout.
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
source "$project/bench/lib.sh"
count=1000000
rounds=21
scratch_parent=
build=build
chart=$project/bench/results.svg
one_size=no

usage() {
    sed -n '10,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

# -1: this one size only, its chart's points appended to $BENCH_RESULTS
# (how the run at each size is made).
while getopts 'n:r:d:b:c:1h' option; do
    case $option in
        n) count=$OPTARG ;;
        r) rounds=$OPTARG ;;
        d) scratch_parent=$OPTARG ;;
        b) build=$OPTARG ;;
        c) chart=$OPTARG ;;
        1) one_size=yes ;;
        *) usage ;;
    esac
done
[[ $count =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ ]] || usage
[[ $build = /* ]] || build=$project/$build

if [[ $one_size == no ]]; then
    # The scripts' most: the sites' ten times the largest register on disk
    # (sites.sh), and memory to keep it and its changed copy in the page cache.
    largest_bytes=$((count * record_size))
    need_free "${scratch_parent:-${TMPDIR:-/tmp}}" $((10 * largest_bytes))
    need_memory $((2 * largest_bytes + (1 << 30)))
    sizes=()
    for ((size = 10000; size < count; size *= 10)); do sizes+=("$size"); done
    sizes+=("$count")
    results=$(mktemp -t prisoner-bench-results.XXXXXX)
    trap 'rm -f -- "$results"' EXIT
    for size in "${sizes[@]}"; do
        echo "=== $size records ==="
        BENCH_RESULTS=$results bash "$0" -1 -n "$size" -r "$rounds" -b "$build" ${scratch_parent:+-d "$scratch_parent"}
        echo
    done
    bash "$project/bench/chart.sh" "$results" >"$chart.tmp" && mv "$chart.tmp" "$chart"
    echo "The chart of every job against the register's size: $chart"
    exit 0
fi

program=$build/prisoner-record
passwd_tool=$build/prisoner-record-passwd
make_register=$build/prisoner-record-make-register
answer_time=$build/prisoner-record-answer-time
admin=$build/prisoner-record-admin
need_built "$program" "$passwd_tool" "$make_register" "$answer_time" "$admin"
need_time

if [[ -n $scratch_parent ]]; then
    scratch=$(mktemp -d -p "$scratch_parent" prisoner-bench.XXXXXX)
else
    scratch=$(mktemp -d -t prisoner-bench.XXXXXX)
fi
cleanup() {
    cd /
    rm -rf -- "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

file_bytes=$((count * record_size))
# The register, the deletion's temp and the raw copy exist at the same time.
need_free "$scratch" $((3 * file_bytes))

full=$scratch/full
empty=$scratch/empty
scripts=$scratch/scripts
mkdir "$full" "$empty" "$scripts"

user=$bench_user
password=$bench_password
for register in "$full" "$empty"; do
    (cd "$register" && printf '%s\n%s\n' "$user" "$password" | "$passwd_tool" >/dev/null) ||
        fail "could not set the login in $register"
done
: >"$empty/filename"

echo "Writing a register of $count records ($((file_bytes / 1000000)) MB)..."
ids=$(cd "$full" && "$make_register" "$count" filename) || fail "the register generator failed"
read -r last_id absent_id new_id <<<"$ids"
sync "$full/filename"

# ---------------------------------------------------------------------------
# The scripts. A key is the byte after the current line, so keys follow a
# line directly; Enter at the password is a newline.

login=$bench_login
finish=$bench_finish
new_phone='+44 7000000000'

printf '%s' "${login}2"$'\n'"name"$'\n'"${absent_id,,}"$'\n'"n"$'\n''k'"$finish" >"$scripts/search"
write_edit_script "$scripts/edit" "$last_id" "$new_phone"
write_add_script "$scripts/add" "$new_id"
write_delete_script "$scripts/delete" "$new_id"
{
    printf '%s' "${login}4"$'\n'
    # One key per record and one more after the last; Enter as the key.
    head -c "$((count + 1))" /dev/zero | tr '\0' '\n'
    printf '%s' "$finish"
} >"$scripts/view"

operations=(search edit add delete view)

# The answers of one deletion, timed as they come through a pipe
# (prisoner-record-answer-time): the gate's from the fourth password key to
# "*ACCESS GRANTED*", the deletion's from the Enter after the ID to
# "DELETED SUCCESFULLY...". The session deletes the ID an untimed add has
# just added, and ends at end of input after the answer.
answer_steps=(
    "${login}5"$'\n'"${password:0:3}" $'ENTER PASSWORD\n***'
    "${password:3}" '*ACCESS GRANTED*'
    'name'$'\n' 'ENTER THE ID OF RECORD TO BE DELETED:'
    "$new_id"$'\n' 'DELETED SUCCESFULLY...'
)

# answer_round: one such session on the large register; notes the time
# of each answer.
answer_round() {
    local times
    run_program "$full" add /dev/null
    cd "$full"
    times=$("$answer_time" "$program" "${answer_steps[@]}" 2>"$scratch/stderr") ||
        fail "timing the deletion's answers failed: $(cat "$scratch/stderr")"
    cd "$scratch"
    expect_records "$count" "the timed deletion"
    mapfile -t times <<<"$times"
    note_time gate "${times[1]}"
    note_time delete.answer "${times[3]}"
}

# ---------------------------------------------------------------------------
# Timing (bench/lib.sh).

# run_program REGISTER OPERATION OUTPUT: one whole run; sets elapsed_us and
# peak_kib.
run_program() {
    local register=$1 operation=$2 output=$3
    cd "$register"
    run_measured "$program" <"$scripts/$operation" >"$output"
    cd "$scratch"
    ((status == 0)) || failed "$operation on $(basename "$register")"
}

expect_records() {
    local have
    have=$(records_in "$full/filename")
    ((have == $1)) || fail "after $2 the register holds $have records, not $1"
    [[ ! -e $full/temp ]] || fail "after $2 a temp file is left behind"
}

# What each operation must have done, so that a script out of step with
# the dialogue cannot pass for a fast run.
check_output() {
    local operation=$1 output=$2
    grep -q 'THANK YOU FOR USING THIS SOFTWARE' "$output" || fail "$operation did not reach the exit screen"
    case $operation in
        search)
            grep -q 'THE WHOLE RECORD IS:' "$output" && ! grep -q "PRISONER'S NAME IS:" "$output" ||
                fail "search for an ID that is not stored showed a record" ;;
        edit)
            grep -q "EMERGENCY CONTACT'S PHONE NUMBER IS: $new_phone" "$output" ||
                fail "edit did not show the new phone number" ;;
        add)
            grep -q 'YOUR RECORD IS ADDED...' "$output" && ! grep -q 'ALREADY EXISTS' "$output" ||
                fail "add did not add the new record" ;;
        delete)
            grep -q 'DELETED SUCCESFULLY...' "$output" || fail "delete did not finish" ;;
    esac
}

# One untimed pass with every result checked; the listing's output is
# counted as it streams by rather than stored.
check_round() {
    local operation listed
    for operation in "${operations[@]}"; do
        if [[ $operation == view ]]; then
            cd "$full"
            listed=$("$program" <"$scripts/view" 2>/dev/null | grep -c '^||NOTE:-PRESS ENTER KEY TO LOAD OTHER RECORDS||$' || true)
            cd "$scratch"
            ((listed == count)) || fail "the listing showed $listed records, not $count"
        else
            run_program "$full" "$operation" "$scratch/output"
            check_output "$operation" "$scratch/output"
        fi
        case $operation in
            add) expect_records $((count + 1)) add ;;
            delete) expect_records "$count" delete ;;
        esac
        run_program "$empty" "$operation" /dev/null
    done
    [[ $(records_in "$empty/filename") == 0 ]] || fail "the empty register did not stay empty"
    answer_round
}

# Every figure is the median of the rounds less the median of its baseline
# (figure NAME), ours and dd's run in turn in every round.

# time_both NAME BASELINE_COMMAND -- COMMAND: times both, one after the
# other, and notes each time.
time_both() {
    local name=$1 baseline=()
    shift
    while [[ $1 != -- ]]; do
        baseline+=("$1")
        shift
    done
    shift
    timed "$name.base" "${baseline[@]}"
    timed "$name" "$@"
}

raw_round() {
    time_both read dd if="$empty/filename" of=/dev/null bs=1M -- \
        dd if="$full/filename" of=/dev/null bs=1M

    time_both copy dd if="$empty/filename" of="$scratch/copy.base" bs=1M conv=fsync -- \
        dd if="$full/filename" of="$scratch/copy" bs=1M conv=fsync
    # Dropping a file of the register's size, as the deletion drops the
    # old register.
    time_both free rm -f "$scratch/copy.base" -- rm -f "$scratch/copy"

    # One record written over itself in a file that is already durable, and
    # made durable again: what an edit does besides its scan. (An add's
    # write is in its empty-register run too, so it cancels out.)
    head -c "$record_size" "$full/filename" >"$scratch/small"
    sync "$scratch/small"
    time_both write dd if="$empty/filename" of="$scratch/small" conv=notrunc -- \
        dd if="$full/filename" of="$scratch/small" bs="$record_size" count=1 conv=notrunc,fsync
    rm -f "$scratch/small"
}

# timed_round N: the raw costs and every operation once; the listing,
# slow and without a target, only in every third round.
timed_round() {
    local operation
    raw_round
    for operation in "${operations[@]}"; do
        [[ $operation != view ]] || (($1 % 3 == 1)) || continue
        run_program "$full" "$operation" /dev/null
        note_time "$operation" "$elapsed_us"
        note_peak "$operation" "$peak_kib"
        case $operation in
            add) expect_records $((count + 1)) add ;;
            delete) expect_records "$count" delete ;;
        esac
        run_program "$empty" "$operation" /dev/null
        note_time "$operation.base" "$elapsed_us"
        note_peak "$operation.base" "$peak_kib"
    done
    answer_round
}

# ---------------------------------------------------------------------------

cd "$scratch"
dd if="$full/filename" of=/dev/null bs=1M 2>/dev/null # into the page cache
echo "Checking every operation once..."
check_round
for ((round = 1; round <= rounds; round++)); do
    echo "Round $round of $rounds..."
    timed_round "$round"
done

read_us=$(figure read)
copy_us=$(figure copy)
write_us=$(figure write)
free_us=$(figure free)

echo
echo "$count records, $((file_bytes / 1000000)) MB; median of $rounds rounds (the listing: of" \
    "$(((rounds + 2) / 3))); times in ms."
echo "Raw: read once (dd bs=1M) $(ms "$read_us"); copy once with fsync (dd conv=fsync)" \
    "$(ms "$copy_us"); one record rewritten with fsync $(ms "$write_us");" \
    "remove a file that size $(ms "$free_us")."
echo
{
    printf 'operation\ttime\traw cost\traw\ttarget\tpeak MiB\tempty MiB\textra MiB\n'
    for operation in "${operations[@]}"; do
        case $operation in
            search) label='search, ID not stored'; raw=$read_us; against='read'; target='1.10' ;;
            edit) label='edit the last record'; raw=$((read_us + write_us)); against='read+write'; target='1.10' ;;
            add) label='add a new ID'; raw=$read_us; against='read'; target='1.10' ;;
            delete) label='delete one record'; raw=$copy_us; against='copy'; target='1.20' ;;
            view) label='list to the end'; raw=$read_us; against='read'; target='-' ;;
        esac
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$(figure "$operation")" \
            "$against" "$raw" "$target" "${peak[$operation]}" "${peak[$operation.base]}"
    done
} | ratio_table 22 10
echo "The deletion also drops the old register: against copy and remove together" \
    "($(ms $((copy_us + free_us)))) its ratio is" \
    "$(awk -v t="$(figure delete)" -v r=$((copy_us + free_us)) 'BEGIN { if (r > 0) printf "%.2f", t / r; else printf "-" }')."
result_records=$count
result_row search ours "$(figure search)"
result_row search 'dd read' "$read_us"
result_row edit ours "$(figure edit)"
result_row edit 'dd read, write' $((read_us + write_us))
result_row add ours "$(figure add)"
result_row add 'dd read' "$read_us"
result_row delete ours "$(figure delete)"
result_row delete 'dd copy, fsync' "$copy_us"
echo "Answers, timed through a pipe: the deletion gate $(ms "$(median "gate")") after the fourth" \
    "key (target 50.0); \"DELETED SUCCESFULLY...\" $(ms "$(median "delete.answer")") after the" \
    "ID's Enter."
echo
echo "time: the run less the same script on an empty register (start-up and login)."
echo "raw: the same file work done by dd; ratio = time / raw. Peak memory is the"
echo "largest resident size over the rounds; extra = peak - empty register's peak."

# ---------------------------------------------------------------------------
# The tools beside the program, each a script of its own, on the same
# registers: bench/NAME.sh FULL EMPTY SCRATCH BUILD ROUNDS TEXT, where TEXT
# is stored in exactly one record (the last ID, in lower case).
for tools in admin exchange restore_diff watch sites; do
    echo
    bash "$project/bench/$tools.sh" "$full" "$empty" "$scratch" "$build" "$rounds" "${last_id,,}" ||
        fail "bench/$tools.sh failed"
done
