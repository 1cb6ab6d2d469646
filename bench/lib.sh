# shellcheck shell=bash
# What the benchmark's scripts share (bench/run.sh, bench/admin.sh,
# bench/exchange.sh, bench/restore_diff.sh, bench/watch.sh and bench/sites.sh
# source it): failing with the script's name, what a run needs, the clock,
# timing a command with or without its peak memory, and keeping the time
# of every round. A script sets `scratch`, its scratch
# directory, before it times anything: a timed command's standard error
# and peak memory go to files there.

record_size=386

# The program's scripts for one change each: the login bench/run.sh sets
# (user jail, password open), the change, then the exit. Keys follow a
# line directly; Enter at the password is a newline.
bench_user=jail
bench_password=open
bench_login=$bench_user$'\n'$bench_password$'\n''k'
bench_finish=$'6\nk'

write_add_script() {  # file id: adds the record ID, every field filled
    {
        printf '%s' "${bench_login}1"$'\n''first'$'\n'"$2"$'\n'
        printf '%s\n' 'Ada Whitfield' Female 41 '63 kg' '168 cm' Brown Green Fraud Ashford \
            'Crown Court 2' 'Leon Marsh' '4 years imprisonment' 2024-02-01 2028-02-01 \
            'Tom Whitfield' Husband '+44 7123456789'
        printf '%s' 'nk'"$bench_finish"
    } >"$1"
}

write_edit_script() {  # file id phone: the phone number of the record ID
    printf '%s' "${bench_login}3"$'\n''name'$'\n'"$2"$'\n''17'$'\n'"$3"$'\n''n'$'\n''k'"$bench_finish" >"$1"
}

write_delete_script() {  # file id: deletes the records of ID
    printf '%s' "${bench_login}5"$'\n'"$bench_password"'name'$'\n'"$2"$'\n''kn'$'\n''k'"$bench_finish" >"$1"
}

# The times (microseconds, every run's, space-separated) and the largest
# peak memory (KiB) noted under each name; NAME.base is the baseline a
# figure is set against. A figure is a median: the scripts run ours and
# the peer's in turn, round by round, so that both meet the same moments
# of a shared machine and of its disk, and the median of each says more
# about the program than the best run of either.
declare -A samples peak

fail() {
    echo "${0##*/}: $*" >&2
    exit 1
}

need_built() {
    local tool
    for tool in "$@"; do
        [[ -x $tool ]] || fail "$tool is missing; build first (make)"
    done
}

need_time() {
    [[ -x /usr/bin/time ]] || fail "/usr/bin/time is needed for peak memory (Debian package time)"
}

need_sqlite3() {
    command -v sqlite3 >/dev/null || fail "the sqlite3 command-line program is needed (Debian package sqlite3)"
}

# need_free DIR BYTES: DIR's file system must have BYTES free, and 64 MiB
# to spare.
need_free() {
    local available
    available=$(df --output=avail -B1 "$1" | tail -n 1 | tr -d ' ')
    ((available > $2 + 64 * 1024 * 1024)) ||
        fail "needs $(($2 / 1048576 + 64)) MiB free in $1, has $((available / 1048576)) MiB"
}

# need_memory BYTES: that much memory available (MemAvailable), so that the
# registers stay in the page cache as the figures assume.
need_memory() {
    local available
    available=$(awk '/^MemAvailable:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
    ((available > $1)) ||
        fail "needs $(($1 / 1048576)) MiB of memory available (the registers kept in the page cache), has $((available / 1048576)) MiB"
}

# result_row JOB SERIES MICROSECONDS: one point of the chart (bench/chart.sh),
# the time of JOB by SERIES ("ours", or the peer's name) on a register of
# $result_records records, appended to $BENCH_RESULTS when that is set.
result_row() {
    [[ -n ${BENCH_RESULTS:-} ]] || return 0
    printf '%s\t%s\t%s\t%s\n' "$1" "$result_records" "$2" "$3" >>"$BENCH_RESULTS"
}

records_in() {
    echo $(($(stat -c %s "$1") / record_size))
}

# Microseconds from bash's clock.
now_us() {
    local t=$EPOCHREALTIME
    echo "${t/./}"
}

ms() {
    awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'
}

# run_timed COMMAND...: runs it with standard error to $scratch/stderr;
# sets elapsed_us, and status to its exit status.
run_timed() {
    local start end
    status=0
    start=$(now_us)
    "$@" 2>"$scratch/stderr" || status=$?
    end=$(now_us)
    elapsed_us=$((end - start))
}

# run_measured COMMAND...: the same under time(1), which also sets peak_kib.
run_measured() {
    run_timed /usr/bin/time -f %M -o "$scratch/peak" "$@"
    peak_kib=$(tail -n 1 "$scratch/peak")
}

# failed WHAT: the last timed command's failure, with what it said.
failed() {
    fail "$1 ended with status $status: $(cat "$scratch/stderr")"
}

# note_time NAME MICROSECONDS: one more run's time under NAME.
note_time() {
    samples[$1]+="$2 "
}

# median NAME: the median of the times noted under NAME (the lower of the
# two middle ones for an even count); 0 when none was.
median() {
    # shellcheck disable=SC2086
    printf '%s\n' ${samples[$1]:-0} | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

note_peak() {
    ((${peak[$1]:-0} >= $2)) || peak[$1]=$2
}

# timed NAME COMMAND...: runs it, which must succeed, and notes its time.
timed() {
    run_timed "${@:2}"
    note_run "$1"
}

# measured NAME COMMAND...: the same, with its peak memory noted too.
measured() {
    run_measured "${@:2}"
    note_run "$1"
    note_peak "$1" "$peak_kib"
}

# note_run NAME: the last run must have succeeded; its time is noted.
note_run() {
    ((status == 0)) || failed "$1"
    note_time "$1" "$elapsed_us"
}

# figure NAME: the median time less the median of its baseline, in
# microseconds.
figure() {
    echo $(($(median "$1") - $(median "$1.base")))
}

# The figures as a table, from tab-separated rows on standard input (the
# first the header): a name, its median time (µs), what it is set against,
# that raw cost's time (µs), the target ratio, the peak memory and the peak
# of the same on an empty register (KiB). The first and third columns are
# NAME_WIDTH and AGAINST_WIDTH wide.
ratio_table() {  # name_width against_width
    awk -F '\t' -v nw="$1" -v aw="$2" '
    BEGIN {
        head = "%-" nw "s %9s  %-" aw "s %9s %6s %6s %9s %9s %9s\n"
        row = "%-" nw "s %9.1f  %-" aw "s %9.1f %6s %6s %9.1f %9.1f %+9.1f\n"
    }
    NR == 1 { printf head, $1, $2, $3, $4, "ratio", $5, $6, $7, "extra MiB"; next }
    {
        ratio = $4 > 0 ? sprintf("%.2f", $2 / $4) : "-"
        printf row, $1, $2 / 1000, $3, $4 / 1000, ratio, $5, $6 / 1024, $7 / 1024, ($6 - $7) / 1024
    }'
}

# write_changed_copy ADMIN FULL_DIR DIR: DIR/filename, a copy of FULL_DIR's
# register with 1% of its records changed (every hundredth record's name),
# made through the tool's own CSV export and import; its CSV goes through
# $scratch. Prints how many records were changed.
write_changed_copy() {
    local admin=$1 full=$2 dir=$3 count
    count=$(records_in "$full/filename")
    echo "Writing a copy of the $count records with 1% of them changed..." >&2
    "$admin" -C "$full" export -o "$scratch/all.csv" 2>/dev/null || fail "the export of the register failed"
    awk 'NR > 1 && NR % 100 == 0 { sub(/,/, ",Changed ") } { print }' "$scratch/all.csv" >"$scratch/changed.csv"
    rm -f "$scratch/all.csv"
    "$admin" -C "$dir" import --cut "$scratch/changed.csv" 2>/dev/null || fail "the import of the changed copy failed"
    rm -f "$scratch/changed.csv"
    echo $(((count + 1) / 100))
}

# scratch_with_server PARENT NAME: `scratch`, a new directory under PARENT
# named after NAME, removed at exit together with the throwaway PostgreSQL
# server (scripts/scratch-postgresql.sh, sourced by the caller), if one
# was started, and the processes the script put in `scratch_children`.
scratch_children=()
scratch_with_server() {
    scratch=$(mktemp -d -p "$1" "$2.XXXXXX")
    trap 'cd /; end_scratch_children; scratch_postgresql_stop; rm -rf -- "$scratch"' EXIT
    trap 'exit 130' INT TERM HUP
}

end_scratch_children() {
    local pid
    for pid in "${scratch_children[@]}"; do stop_if_running "$pid"; done
    wait 2>/dev/null || true
}

# stop_if_running PID: SIGTERM to a background job of this shell's that
# still runs. The number of one waited for may be another process's by
# now (numbers come round again soon on a busy machine), which must not get
# the signal.
stop_if_running() {
    [[ " $(jobs -pr | tr '\n' ' ') " != *" $1 "* ]] || kill -TERM "$1" 2>/dev/null || true
}

# time_change PROGRAM REGISTER SCRIPT WHAT CHECK...: runs the program's
# SCRIPT in REGISTER, and CHECK (a command) while it runs, every 5 ms, until
# CHECK succeeds (two minutes at most); sets delay_us, from the register's
# change (its status change time: its last write, or the rename that put it
# in place) to when CHECK first succeeded. WHAT names the change.
time_change() {
    local program=$1 register=$2 script=$3 what=$4 seen=0 program_pid changed give_up=$((SECONDS + 120))
    shift 4
    (cd "$register" && exec "$program" <"$script" >/dev/null) &
    program_pid=$!
    # The limit only ends a hang (a loaded machine runs the benchmark's
    # smoke test too).
    while ((SECONDS < give_up)); do
        if "$@"; then
            seen=$(now_us)
            break
        fi
        sleep 0.005
    done
    wait "$program_pid" || fail "$what failed"
    ((seen > 0)) || fail "$what was not seen within two minutes"
    changed=$(stat -c %.6Z "$register/filename")
    delay_us=$((seen - ${changed/./}))
}
