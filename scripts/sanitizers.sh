#!/usr/bin/env bash
# Configures, builds and tests the sanitizer presets: "asan" (AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer over every test not labelled "nosan", build-asan/) and
# "tsan" (ThreadSanitizer over the tests labelled "concurrency", build-tsan/, which builds those
# tests' programs only: target qevopay_concurrency_tests), both with clang.
# Name presets to run only those: scripts/sanitizers.sh tsan. "gcc-asan" runs the first with
# g++, Debian's default compiler, whose sanitizers instrument differently (build-gcc-asan/).
# The presets build at -O2 with line tables only (-gline-tables-only, g++'s -g1): every report
# and suppression still names function, inlined frames and line, and the many test programs
# compile and link sooner than with full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(asan tsan)

# The sanitizers name functions through llvm-symbolizer; without it the leak suppressions
# (tests/lsan.supp) match nothing and every answer block would be reported.
if ! command -v llvm-symbolizer >/dev/null; then
  echo "sanitizers: llvm-symbolizer not found (Debian package llvm)" >&2
  exit 1
fi

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "sanitizers: $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
