#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs them.
#
#   fuzz/run.sh build BUILD_DIR                 configure and build the targets
#   fuzz/run.sh run   BUILD_DIR TARGET SECONDS  a bounded run from the checked-in
#                                               corpus, for the test suite
#   fuzz/run.sh long  BUILD_DIR SECONDS         every target, side by side, keeping
#                                               what they find in BUILD_DIR/corpus
#   fuzz/run.sh merge BUILD_DIR                 fold the inputs a long run found
#                                               into the checked-in corpus, minimized
#
# TARGET is input_readers, settings or imported_text. An input that
# crashes, hangs or runs out of memory is kept in BUILD_DIR/findings and
# fails the run; replay it
# with BUILD_DIR/TARGET_fuzzer FILE. Exit status 77: clang's libFuzzer is
# not installed (the suite counts the test as skipped).
set -euo pipefail

readonly skipped=77
readonly here=$(cd "$(dirname "$0")" && pwd)
readonly targets=(input_readers settings imported_text)

# Longest input per target: past the console's 4096-byte line, past the
# largest settings file the loader reads, and past the 4096-byte buffer the
# imported-text target gives its readers.
declare -A max_len=([input_readers]=8192 [settings]=6000 [imported_text]=8192)

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2; exit 2; }

have_libfuzzer() {
    command -v clang++ >/dev/null || return 1
    local probe
    probe=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-probe.XXXXXX")
    printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
        >"$probe/probe.cpp"
    local ok=0
    clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
        2>/dev/null || ok=1
    rm -rf "$probe"
    return $ok
}

build() {  # build_dir
    if ! have_libfuzzer; then
        echo "clang++ with libFuzzer is not installed (Debian: clang, libclang-rt-14-dev); not fuzzing"
        exit $skipped
    fi
    cmake -S "$here" -B "$1" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$1" -j "$(nproc 2>/dev/null || echo 2)"
}

fuzzer_of() {  # build_dir target
    local bin=$1/$2_fuzzer
    if [[ ! -x $bin ]]; then
        echo "no $bin: run fuzz/run.sh build $1 first" >&2
        exit $skipped
    fi
    echo "$bin"
}

# One fuzzer run; prints a one-line account and fails on a finding.
fuzz() {  # build_dir target seconds work_corpus
    local build_dir=$1 target=$2 seconds=$3 work=$4
    local bin seeds=$here/corpus/$2 log=$1/$2.log findings=$1/findings
    bin=$(fuzzer_of "$build_dir" "$target")
    mkdir -p "$work" "$findings"
    local options=()
    [[ -f $here/$target.dict ]] && options+=(-dict="$here/$target.dict")
    local status=0
    "$bin" "$work" "$seeds" "${options[@]}" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
        -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" >"$log" 2>&1 || status=$?

    # libFuzzer's figures, from its final lines (absent after an early crash)
    local runs corpus coverage seed_count
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)
    seed_count=$(find "$seeds" -type f | wc -l)
    if ((status != 0)); then
        tail -n 60 "$log"
        echo "fuzz $target: FINDING after ${runs:-?} inputs; kept in $findings" \
             "(replay: $bin FILE); full log $log"
        return 1
    fi
    echo "fuzz $target: ${runs:-?} inputs in $seconds s, no crash, hang or leak;" \
         "corpus $seed_count checked in, ${corpus:-?} after the run; coverage ${coverage:-?} edges"
}

run_bounded() {  # build_dir target seconds
    local work=$1/work/$2
    rm -rf "$work"
    fuzz "$1" "$2" "$3" "$work"
}

run_long() {  # build_dir seconds
    local pids=() failed=0
    for target in "${targets[@]}"; do
        fuzz "$1" "$target" "$2" "$1/corpus/$target" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    return $failed
}

merge() {  # build_dir
    for target in "${targets[@]}"; do
        local bin
        bin=$(fuzzer_of "$1" "$target")
        [[ -d $1/corpus/$target ]] || continue
        "$bin" -merge=1 -max_len="${max_len[$target]}" "$here/corpus/$target" "$1/corpus/$target" \
            >"$1/$target.merge.log" 2>&1
        echo "merge $target: $(find "$here/corpus/$target" -type f | wc -l) files in fuzz/corpus/$target"
    done
}

case ${1:-} in
    build) (($# == 2)) || usage; build "$2" ;;
    run)   (($# == 4)) || usage; run_bounded "$2" "$3" "$4" ;;
    long)  (($# == 3)) || usage; run_long "$2" "$3" ;;
    merge) (($# == 2)) || usage; merge "$2" ;;
    *) usage ;;
esac
