#!/usr/bin/env bash
# Tests the Node.js package node/: installs Debian's nodejs (and npm when the machine has none)
# when missing, brings the build up to date (scripts/setup.sh), installs the package's
# dependencies from its lock file (npm ci, no install scripts: koffi's prebuilt binary comes as
# an optional dependency), runs its tests with node --test against the build tree's library and
# the simulator, and tsc --strict over its TypeScript declarations. libcurl's trace and the
# library's standard-error lines go to a file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ensure_packages nodejs
# Debian's npm needs Debian's nodejs; a machine whose nodejs brings its own npm keeps that one.
command -v npm >/dev/null || ensure_packages npm

bash scripts/setup.sh
build_dir=$(qevopay_build_dir)
log_root=$(sed -n 's/^QEVOPAY_LOG_ROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

# Debian's own interpreter, whatever else stands first on PATH.
node=/usr/bin/node
echo "--- node $("$node" --version), npm $(npm --version)"
(cd node && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

stderr_log=$build_dir/node-test-stderr.log
: >"$stderr_log"
echo "--- the package's tests (standard error of the calls: $stderr_log)"
status=0
(
  cd node
  export QEVOPAY_LIBRARY=$build_dir/src/libqevopay.so.1 \
    QEVOPAY_GATEWAY=$build_dir/tools/gateway-sim/qevopay-gateway \
    QEVOPAY_LOG_ROOT=$log_root \
    QEVOPAY_ANSWER_MEANINGS=$build_dir/tests/answer_meanings_dump
    # Each file run by itself, so that the calls' standard error goes to the file rather than
    # into the test runner's report.
    failed=0
    for file in test/*.test.js; do
      echo "--- $file"
      timeout 600 "$node" --expose-gc "$file" 2>>"$stderr_log" || failed=1
    done
    exit "$failed"
) || status=$?
echo "--- tsc --strict over the declarations"
(
  cd node
  timeout 300 "$node" node_modules/typescript/bin/tsc --strict --noEmit --target es2020 \
    --module commonjs test/types.ts
) || status=$?
exit "$status"
