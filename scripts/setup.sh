#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need (toolchain included),
# then configures and builds qevopay in ./build with its log root inside the build tree.
# Safe to run again: installed packages are kept, the build is brought up to date.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git python3 ca-certificates openssl
  clang libclang-rt-14-dev llvm valgrind
  libcurl4-openssl-dev libcjson-dev uuid-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libqrencode-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_dir=${QEVOPAY_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEVOPAY_LOG_ROOT="$PWD/$build_dir/log"
cmake --build "$build_dir" -j"$(nproc)"
