#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", build-fuzz/) and runs each for a bounded time:
# FUZZ_SECONDS each (default 60), inputs up to 8192 bytes, as many targets side by side as
# there are cores (nproc), so on 2 cores the five take three rounds (about 3 minutes). Seeds: fuzz/corpus/<target>/ and
# the outside JSON inputs, copied into a fresh temporary corpus (the originals stay
# untouched). Prints the executions of each target and fails on any crash, sanitizer report,
# leak or time-out; the input that broke a target is kept in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=(fuzz_json_utf8_to_gbk fuzz_gbk_to_utf8 fuzz_get_answer_field fuzz_transport_answer
  fuzz_simulator_request)

cmake --preset fuzz
cmake --build --preset fuzz -j"$(nproc)"

testdata="$PWD/../shared/testdata/json-test-suite/test_parsing"
if [ ! -d "$testdata" ]; then
  if [ -n "${CI:-}" ]; then
    echo "fuzz: outside seeds missing: $testdata" >&2
    exit 1
  fi
  echo "fuzz: outside seeds missing (a plain clone has none), using fuzz/corpus only: $testdata"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qevopay-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/build-fuzz/artifacts"
mkdir -p "$artifacts"

# Each outside input in the shape its target reads: as it is, behind a key line, as the body
# of an HTTP answer, or as a body posted to the query path (first byte 3).
seed() {
  local target=$1 file=$2
  case $target in
    fuzz_get_answer_field) printf 'return_code\n' && cat "$file" ;;
    fuzz_transport_answer)
      printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n' \
        "$(stat -c %s "$file")" && cat "$file" ;;
    fuzz_simulator_request) printf '\003' && cat "$file" ;;
    *) cat "$file" ;;
  esac
}

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target's run, its outcome written to $work/<target>.result: a line for the summary, and
# "failed" first where it failed.
fuzz_target() {
  local target=$1 corpus="$work/corpus/$1" log="$work/$1.log" status=0 file
  mkdir -p "$corpus" "$work/tmp-$target"
  if [ -d "$testdata" ]; then
    for file in "$testdata"/*; do seed "$target" "$file" >"$corpus/$(basename "$file")"; done
  fi
  echo "fuzz: $target for ${seconds} s"
  TMPDIR="$work/tmp-$target" "build-fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=8192 \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  local executions speed
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    printf 'failed\n%-24s FAILED (exit %d)\n' "$target" "$status" >"$work/$target.result"
  else
    printf '%-24s %12s executions %8s per second\n' "$target" "${executions:-?}" \
      "${speed:-?}" >"$work/$target.result"
  fi
}

# Side by side, at most one target a core: each keeps a core of its own for its seconds.
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_target "$target" &
  running=$((running + 1))
done
wait

failed=()
summary=()
for target in "${targets[@]}"; do
  if [ "$(head -n 1 "$work/$target.result" 2>/dev/null)" = failed ] ||
    [ ! -f "$work/$target.result" ]; then
    failed+=("$target")
    summary+=("$(tail -n 1 "$work/$target.result" 2>/dev/null || echo "$target: no result")")
    echo "fuzz: $target failed; its log ends:" >&2
    tail -n 80 "$work/$target.log" >&2
  else
    summary+=("$(cat "$work/$target.result")")
  fi
done

printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
