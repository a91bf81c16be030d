#!/usr/bin/env bash
# Tests the Python package python/: installs the Debian packages it needs (idempotent, apt-get
# update first when one is missing), brings the build up to date (scripts/setup.sh), installs the
# package from the tree into a fresh virtual environment with pip, offline (Debian's setuptools
# and wheel, no build isolation, no index), and runs its tests against the build tree's library and
# the simulator. libcurl's trace and the library's standard-error lines go to a file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

packages=(python3 python3-venv python3-setuptools python3-wheel)
ensure_packages "${packages[@]}"

bash scripts/setup.sh
build_dir=$(qevopay_build_dir)
log_root=$(sed -n 's/^QEVOPAY_LOG_ROOT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")

# Debian's own interpreter, whatever else stands first on PATH.
venv=$build_dir/python-venv
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation ./python

stderr_log=$build_dir/python-test-stderr.log
echo "--- the package's tests (standard error of the calls: $stderr_log)"
status=0
(
  cd python/tests
  QEVOPAY_LIBRARY=$build_dir/src/libqevopay.so.1 \
    QEVOPAY_GATEWAY=$build_dir/tools/gateway-sim/qevopay-gateway \
    QEVOPAY_LOG_ROOT=$log_root \
    "$venv/bin/python" test_client.py -v 2>"$stderr_log"
) || {
  status=$?
  echo "--- the package's tests failed; the end of their standard error:"
  tail -n 40 "$stderr_log"
}
echo "--- the package's reading of answers against the library's table"
(
  cd python/tests
  QEVOPAY_ANSWER_MEANINGS=$build_dir/tests/answer_meanings_dump "$venv/bin/python" test_answers.py -v
) || status=$?
exit "$status"
