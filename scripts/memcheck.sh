#!/usr/bin/env bash
# Leaks and heap growth, on the normal build (no sanitizer):
#  1. valgrind memcheck over repeated successful and failing transfers of every operation and
#     service through the shared library: no definitely or indirectly lost bytes, no memory
#     errors (the answer blocks the test still holds are "still reachable");
#  2. a soak of 20,000 Query calls, printing the heap's growth per call and failing when it
#     exceeds what the answers held account for.
# Usage: scripts/memcheck.sh [build folder, default build]; QEVOPAY_MEMORY_ROUNDS and
# QEVOPAY_SOAK_CALLS change the counts.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-${QEVOPAY_BUILD_DIR:-build}}"
rounds="${QEVOPAY_MEMORY_ROUNDS:-3}"
calls="${QEVOPAY_SOAK_CALLS:-20000}"

command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup.sh installs it)" >&2; exit 2; }
[ -f "$build/CMakeCache.txt" ] || { echo "no build in $build: run scripts/setup.sh or cmake first" >&2; exit 2; }
if grep -q '^QEVOPAY_SANITIZE:STRING=..*' "$build/CMakeCache.txt"; then
  echo "$build is a sanitizer build; valgrind needs the normal one" >&2
  exit 2
fi
cmake --build "$build" --target memory_test -j"$(nproc)" >/dev/null
test_binary="$build/tests/memory_test"

log="$(mktemp "${TMPDIR:-/tmp}/qevopay-memcheck-XXXXXX.log")"
echo "== valgrind memcheck: $rounds rounds of every operation and service (log: $log)"
status=0
QEVOPAY_MEMORY_ROUNDS="$rounds" valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  --error-exitcode=99 --track-origins=yes --log-file="$log" \
  "$test_binary" --gtest_filter=MemoryTest.RepeatedTransfersOfEveryOperation || status=$?
sed -n '/HEAP SUMMARY/,$p' "$log" | sed 's/^==[0-9]*== //'
if [ "$status" -ne 0 ]; then
  echo "memcheck FAILED (exit $status); see $log" >&2
  exit "$status"
fi

echo "== soak: $calls Query calls"
QEVOPAY_SOAK_CALLS="$calls" "$test_binary" --gtest_filter=MemoryTest.SoakOfQueriesGrowsOnlyByTheAnswers \
  | grep -E 'Query calls|OK|FAILED'
