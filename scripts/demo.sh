#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs a short cashier session against the
# gateway simulator on loopback (scripts/demo-session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/setup.sh >/dev/null
bash scripts/demo-session.sh "$(qevopay_build_dir)"
