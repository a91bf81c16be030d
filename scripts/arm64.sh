#!/usr/bin/env bash
# Linux on arm64 from this amd64 machine: the library, its tools and tests cross-built with
# Debian's multiarch toolchain (preset arm64, cmake/aarch64-linux-gnu.cmake), the suite run
# under qemu-user, and the arm64 Debian packages tried in an arm64 chroot. The preset builds
# what runs here only: no benchmarks (qemu's figures say nothing of arm64 hardware), and line
# tables (-g1) for debug information, the code the same -O2 as the native build's.
#
#   scripts/arm64.sh setup   installs what is missing and makes sure arm64 programs start
#   scripts/arm64.sh build   the same, then configures and builds in build-arm64
#   scripts/arm64.sh test    the same, then the whole suite under qemu-user (default)
#   scripts/arm64.sh ci      the same, failing also on a test skipped under qemu that the
#                            native build runs, then the arm64 packages built and tried
#                            (scripts/debian-packages-test.sh --arch arm64), with the time of
#                            each step
#
# The build folder is build-arm64 (QEVOPAY_ARM64_DIR). Further arguments of test go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

arch=arm64
native=$(dpkg --print-architecture)
build_dir=$(qevopay_arm64_dir)

fail() {
  echo "$0: $*" >&2
  exit 1
}

# Every name says its architecture: with several architectures configured a bare name may
# stand for an installed package of another one.
install_packages() {
  local packages=(
    crossbuild-essential-arm64:all ca-certificates:all
    qemu-user-static:"$native" binfmt-support:"$native"
    cmake:"$native" pkg-config:"$native" git:"$native" python3:"$native"
    # The tests' own tools on the build machine: certificates, the export listing.
    openssl:"$native" binutils:"$native"
    # The target's pkg-config (aarch64-linux-gnu-pkg-config) and every library the build links.
    pkg-config:"$arch"
    libcurl4-openssl-dev:"$arch" libcjson-dev:"$arch" uuid-dev:"$arch" libssl-dev:"$arch"
    zlib1g-dev:"$arch" libgtest-dev:"$arch" libgmock-dev:"$arch"
    libcpp-httplib-dev:"$arch" libqrencode-dev:"$arch"
  )
  local missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  [ "${#missing[@]}" -gt 0 ] || return 0
  ensure_architecture "$arch"
  apt_install "${missing[@]}"
}

# The kernel starts arm64 programs through qemu only with a binfmt_misc entry for aarch64:
# every test that starts a program of the build itself needs it, and so does the chroot. The
# entry must open its interpreter when registered (flag F), so that it works inside a chroot.
ensure_binfmt() {
  local misc=/proc/sys/fs/binfmt_misc entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
  if [ ! -e "$misc/status" ]; then
    as_root mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null ||
      fail "cannot mount binfmt_misc on $misc; arm64 programs cannot start by themselves." \
        "In a container, mount it on the host (or run the container privileged), and" \
        "register qemu-aarch64 there: update-binfmts --enable qemu-aarch64"
  fi
  if [ "$(head -n 1 "$entry" 2>/dev/null)" != enabled ]; then
    as_root update-binfmts --enable qemu-aarch64 ||
      fail "update-binfmts cannot enable qemu-aarch64 in $misc (is $misc writable here?)"
  fi
  grep -q '^flags:.*F' "$entry" ||
    fail "the binfmt_misc entry $entry does not open its interpreter when registered" \
      "(flag F), so arm64 programs cannot start in a chroot: $(grep '^flags' "$entry")"
  # An arm64 program, started as any program is.
  local probe
  probe=$(mktemp -d)
  printf 'int main(void) { return 42; }\n' >"$probe/probe.c"
  aarch64-linux-gnu-gcc -o "$probe/probe" "$probe/probe.c"
  local status=0
  "$probe/probe" || status=$?
  rm -rf "$probe"
  [ "$status" -eq 42 ] ||
    fail "an arm64 program does not start through $entry (exit status $status)"
  echo "binfmt_misc: arm64 programs start through $(sed -n 's/^interpreter //p' "$entry")"
}

setup() {
  install_packages
  ensure_binfmt
}

build() {
  cmake --preset arm64 -B "$build_dir" -DQEVOPAY_LOG_ROOT="$build_dir/log"
  cmake --build "$build_dir" -j"$(nproc)"
}

run_suite() {
  ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j"$(nproc)" "$@"
}

# A ctest pattern (a regular expression) that matches this test name alone.
exact_pattern() {
  # shellcheck disable=SC2016 # the $ is sed's
  printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')"
}

# The suite with its output kept, failing when a test fails, and when one is skipped under the
# emulator that the native build (scripts/test.sh, which CI runs first) does not skip too: a
# skip of the emulator's own would hide what the test checks. A skip of the machine's (a chroot
# without mount namespaces, say) is the same in both and only shown.
checked_suite() {
  local log=$build_dir/arm64-suite.log status=0
  run_suite >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 300 "$log"
    fail "the suite failed under qemu-user (log: $log)"
  fi
  tail -n 20 "$log"
  local skipped name native_dir native_log
  mapfile -t skipped < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  [ "${#skipped[@]}" -gt 0 ] || return 0
  native_dir=$(qevopay_build_dir)
  [ -f "$native_dir/CTestTestfile.cmake" ] ||
    fail "tests were skipped under qemu-user, and no native build ($native_dir) to compare"
  native_log=$build_dir/native-skips.log
  for name in "${skipped[@]}"; do
    ctest --test-dir "$native_dir" -R "$(exact_pattern "$name")" >"$native_log" 2>&1 || true
    grep -q '\*\*\*Skipped' "$native_log" ||
      fail "$name is skipped under qemu-user but not natively (log: $log)"
    echo "skipped under qemu-user as natively, by this machine: $name"
  done
}

ci() {
  timed setup setup
  timed build build
  timed suite checked_suite
  timed packages bash scripts/debian-packages-test.sh --arch "$arch"
  print_step_times "arm64 stage"
}

case ${1:-test} in
setup) setup ;;
build)
  setup
  build
  ;;
test)
  shift $(($# > 0 ? 1 : 0))
  setup
  build
  run_suite "$@"
  ;;
ci) ci ;;
*)
  echo "usage: $0 [setup|build|test [CTEST ARGUMENTS]|ci]" >&2
  exit 2
  ;;
esac
