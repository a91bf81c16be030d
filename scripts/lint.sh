#!/usr/bin/env bash
# The cheap checks that come first: shellcheck (warnings and errors) over every tracked shell
# script and .ci/run, and clang-format (the tree's .clang-format) over every tracked C and C++
# file, failing on any file it would change. Installs both tools when missing (apt-get update
# first). Needs a git checkout: the files are those git tracks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

ensure_packages shellcheck clang-format

mapfile -t scripts < <(git ls-files '*.sh' .ci/run)
shellcheck -S warning "${scripts[@]}"
mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.h' '*.hpp')
clang-format --dry-run --Werror "${sources[@]}"
echo "lint: ${#scripts[@]} scripts and ${#sources[@]} C and C++ files clean"
