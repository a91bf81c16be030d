#!/usr/bin/env bash
# Builds the benchmarks (Release, in ./build-bench, log root inside it), runs them against their
# own loopback server, and prints the table of ratios to the bare libcurl POST, then each plain
# operation's and a settled PayService's microseconds per call and its ratios to the bare POST of
# the same request and to its floor (that POST and the call's own log lines, in the call's order).
# .ci/run's bench stage runs it filtered to those.
#   scripts/bench.sh            the full run (8 repetitions, interleaved at random)
#   scripts/bench.sh --quick    3 repetitions
# Further arguments go to the benchmark binary (e.g. --benchmark_filter='^(Floor|Op)/').
# The packages come from scripts/setup.sh (libbenchmark-dev among them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

repetitions=8
if [ "${1:-}" = "--quick" ]; then
  repetitions=3
  shift
fi

build_dir=${QEVOPAY_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQEVOPAY_LOG_ROOT="$(absolute_dir "$build_dir")/log" \
  -DQEVOPAY_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build_dir" --target qevopay_bench -j"$(nproc)"

# Every call writes its log lines below the build tree; start each run from an empty log.
rm -rf "$build_dir/log"
results="$build_dir/bench-results.json"
console="$build_dir/bench-console.txt"
echo "running the benchmarks ($repetitions repetitions; console output in $console) ..."
status=0
"$build_dir/bench/qevopay_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json \
  "$@" >"$console" || status=$?
grep '^composition check' "$console" || true
if [ "$status" -ne 0 ]; then
  tail -20 "$console"
  exit "$status"
fi
echo
python3 bench/ratio_table.py "$results"
echo
echo "log written: $(du -sh "$build_dir/log" 2>/dev/null | cut -f1) in $build_dir/log (removed)"
rm -rf "$build_dir/log"
