#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh
ctest --test-dir "$(qevopay_build_dir)" --output-on-failure -j"$(nproc)" "$@"
