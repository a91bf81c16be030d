#!/usr/bin/env bash
# The suites on a busy machine: the Linux suite (scripts/test.sh) and both Windows suites under
# Wine (scripts/windows.sh) run ROUNDS times in a row (default 3) while a CPU burner keeps every
# core busy, and every round must pass whole; no case is run twice. The builds are brought up to
# date first, without the burner.
#   scripts/stress-test.sh [ROUNDS]
# "Every core" is what nproc counts, so `taskset -c 8-14 bash scripts/stress-test.sh` keeps the
# suites and the burner on those cores. The burner is one busy loop per core, started by this
# script before each round and stopped after it (each loop also ends by itself after
# QEVOPAY_STRESS_BURN_SECONDS, default 3600). Logs and figures go to build/stress/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

rounds=${1:-3}
burn_seconds=${QEVOPAY_STRESS_BURN_SECONDS:-3600}
cores=$(nproc)
logs=$(qevopay_build_dir)/stress
mkdir -p "$logs"

burners=()
start_burner() {
  local i
  for ((i = 0; i < cores; i++)); do
    timeout "$burn_seconds" bash -c 'while :; do :; done' &
    burners+=("$!")
  done
}
stop_burner() {
  local pid
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
}
trap stop_burner EXIT

# The one-minute load average.
load() { cut -d' ' -f1 /proc/loadavg; }

echo "stress: building first (no burner)"
bash scripts/setup.sh >"$logs/build-linux.log" 2>&1 || {
  tail -20 "$logs/build-linux.log"
  exit 1
}
bash scripts/windows.sh build >"$logs/build-windows.log" 2>&1 || {
  tail -20 "$logs/build-windows.log"
  exit 1
}

# Runs suite $2 (a command) of round $1 into its log; prints "result seconds load cases".
run_suite() {
  local name=$1 start status=0 cases
  shift
  start=$SECONDS
  "$@" >"$logs/$name.log" 2>&1 || status=$?
  cases=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$logs/$name.log" |
    sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)/\1 of \2 failed/' | paste -sd, -)
  local result=passed
  [ "$status" -eq 0 ] || result=FAILED
  echo "$result $((SECONDS - start)) $(load) ${cases:-no-summary}"
}

failures=0
table=()
for ((round = 1; round <= rounds; round++)); do
  start_burner
  echo "stress: round $round of $rounds, $cores burners on $cores cores"
  read -r linux_result linux_seconds linux_load linux_cases < <(run_suite "round$round-linux" bash scripts/test.sh)
  read -r windows_result windows_seconds windows_load windows_cases < <(run_suite "round$round-windows" bash scripts/windows.sh)
  stop_burner
  table+=("$(printf '%-6s %-7s %6ss %6s  %-20s %-7s %6ss %6s  %s' "$round" \
    "$linux_result" "$linux_seconds" "$linux_load" "$linux_cases" \
    "$windows_result" "$windows_seconds" "$windows_load" "$windows_cases")")
  echo "stress: ${table[-1]}"
  for result in "$linux_result" "$windows_result"; do
    [ "$result" = passed ] || failures=$((failures + 1))
  done
  if [ "$failures" -gt 0 ]; then
    grep -hE '^[[:space:]]*[0-9]+ - |\*\*\*Failed|Failed  ' "$logs/round$round-"*.log | head -20 || true
    break
  fi
done

echo
echo "stress: $cores cores, $cores burners; load is the one-minute average as each suite ended"
printf '%-6s %-7s %7s %6s  %-20s %-7s %7s %6s  %s\n' round linux time load cases windows time load cases
printf '%s\n' "${table[@]}"
[ "$failures" -eq 0 ] || {
  echo "stress: FAILED (logs in $logs)" >&2
  exit 1
}
echo "stress: $rounds rounds passed (logs in $logs)"
