#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need (toolchain included),
# then configures and builds qevopay in ./build with its log root inside the build tree.
# Safe to run again: installed packages are kept, the build is brought up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

packages=(
  build-essential cmake pkg-config git python3 ca-certificates openssl
  clang libclang-rt-14-dev llvm valgrind
  libcurl4-openssl-dev libcjson-dev uuid-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libqrencode-dev
  # The checks of scripts/lint.sh.
  shellcheck clang-format
)

ensure_packages "${packages[@]}"

build_dir=$(qevopay_build_dir)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEVOPAY_LOG_ROOT="$build_dir/log"
cmake --build "$build_dir" -j"$(nproc)"
