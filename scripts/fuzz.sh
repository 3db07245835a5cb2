#!/bin/sh
# Builds the fuzz preset and runs each libFuzzer target for a bounded time (default 60 s each).
# New corpus entries go to build/fuzz/corpus/<target>, crashes to build/fuzz/crashes/; the seed
# corpus under fuzz/corpus/ is only read. A crash file becomes a regression case in
# tests/faults/fuzz_regressions/. Needs clang and libclang-rt-14-dev (scripts/setup.sh --fuzz).
#
# usage: scripts/fuzz.sh [seconds per target] [target...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"input_reader_fuzz run_fuzz gds_reader_fuzz"}

# clang will not pass the kernels' four-lane vectors through the baseline x86-64 ABI, so the fuzz
# build targets AVX2 (without FMA: the same IEEE operations) and needs a machine that has it.
if [ "$(uname -m)" = x86_64 ] && ! grep -qw avx2 /proc/cpuinfo; then
    echo "fuzz: this machine has no AVX2; the fuzz build needs it" >&2
    exit 1
fi
cmake --preset fuzz >/dev/null
mkdir -p build
cmake --build --preset fuzz -j 8 --target $targets >build/fuzz-build.log 2>&1 || { cat build/fuzz-build.log >&2; exit 1; }

status=0
mkdir -p build/fuzz/crashes
for target in $targets; do
    name=${target%_fuzz}
    mkdir -p "build/fuzz/corpus/$name"
    echo "fuzz: $target for ${seconds}s"
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$name-" \
        "build/fuzz/corpus/$name" "fuzz/corpus/$name" 2>"build/fuzz/$name.log"; then
        echo "fuzz: $target failed; see build/fuzz/$name.log and build/fuzz/crashes/" >&2
        # The report (its first frames) and the input, for a CI log that is all one gets.
        grep -E '^(==|SUMMARY|ALARM|MS:|artifact_prefix)|^ +#[0-9] ' "build/fuzz/$name.log" | head -30 >&2 || true
        for crash in "build/fuzz/crashes/$name-"*; do
            [ -f "$crash" ] && { echo "fuzz: $crash, base64:" >&2; base64 "$crash" | head -c 8192 >&2; echo >&2; }
        done
        status=1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "build/fuzz/$name.log" || true
done
exit $status
