#!/usr/bin/env bash
# Runs each fuzz target for SECONDS from its seed corpus and the corpus of earlier runs, then
# prints for each target its executions, their rate and the coverage it reached. A finding
# stops the run, lands in BUILD_DIR/findings-<target>/ and fails it.
# Usage: fuzz/run.sh BUILD_DIR SECONDS TARGET...
set -uo pipefail

build=$1
seconds=$2
shift 2

summary=()

# The targets that read partitions get the format's magics; where a target's inputs are large
# and its coverage wide, libFuzzer's entropic scheduling costs more than it finds.
target_options() {
    case $1 in
        bootfs | update) echo -dict=fuzz/partition.dict -entropic=0 ;;
        unconf) echo -dict=fuzz/partition.dict ;;
    esac
}

# The last figures libFuzzer printed: its final statistics, and the coverage of its last status
# line. A run that ended in a finding may lack some of them.
summarize() {
    awk -v target="$1" '
        /^stat::number_of_executed_units:/ { runs = $2 }
        /^stat::average_exec_per_sec:/ { rate = $2 }
        / cov: [0-9]+ ft: [0-9]+ / {
            for (i = 1; i < NF; i++) {
                if ($i == "cov:") cov = $(i + 1)
                if ($i == "ft:") ft = $(i + 1)
            }
        }
        END {
            printf "%-8s %10s executions %8s exec/s   cov %6s   ft %6s\n", target,
                   runs == "" ? "-" : runs, rate == "" ? "-" : rate,
                   cov == "" ? "-" : cov, ft == "" ? "-" : ft
        }' "$2"
}

print_summary() {
    echo
    echo "Fuzzing summary ($seconds s per target):"
    printf '  %s\n' "${summary[@]}"
}

for target in "$@"; do
    mkdir -p "$build/corpus-$target" "$build/findings-$target"
    log="$build/fuzz-$target.log"
    # shellcheck disable=SC2046 # the options are words
    "$build/fuzz/kelvo-$target-fuzz" $(target_options "$target") -max_total_time="$seconds" \
        -timeout=20 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings-$target/" \
        "$build/corpus-$target" "fuzz/corpus/$target" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    summary+=("$(summarize "$target" "$log")")
    if [ "$status" -ne 0 ]; then
        summary+=("$target found a fault (status $status): see $build/findings-$target/")
        print_summary
        exit 1
    fi
done
print_summary
