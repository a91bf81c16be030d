#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds the C cashier example against it twice (CMake
# package and pkg-config), and runs both builds and the Python example against the gateway
# simulator.
#
#   install_test.sh [--toolchain FILE [--emulator PROGRAM]] BUILD_DIR SOURCE_DIR SCRATCH_DIR
#                   LIBDIR C_COMPILER PYTHON [GATEWAY]
#
# LIBDIR is the library folder below the prefix (CMAKE_INSTALL_LIBDIR). Without GATEWAY the
# runs are skipped (exit status 77) once the install and the builds have passed. A cross build
# names its toolchain file, with which the example is configured, and the emulator that runs the
# target's programs (qemu-user; without one they are started as they are, through binfmt_misc).
# The host's PYTHON cannot load the target's library, so a cross build leaves the Python example
# to the target's own system (scripts/debian-packages-test.sh --arch) and says so.
set -euo pipefail

usage="usage: $0 [--toolchain FILE [--emulator PROGRAM]] BUILD_DIR SOURCE_DIR SCRATCH_DIR LIBDIR"
usage+=" C_COMPILER PYTHON [GATEWAY]"
toolchain=()
emulator=()
while (($# > 0)); do
  case $1 in
  --toolchain) toolchain=("-DCMAKE_TOOLCHAIN_FILE=${2:?$usage}") && shift 2 ;;
  --emulator) emulator=("${2:?$usage}") && shift 2 ;;
  *) break ;;
  esac
done
if (($# < 6 || $# > 7)); then
  echo "$usage" >&2
  exit 2
fi
build=$1
source=$2
scratch=$3
libdir=$4
c_compiler=$5
python=$6
gateway=${7:-}

prefix=$scratch/prefix
example=$source/examples/c-cashier
merchant=8580000000001
token=packaging-test-token
# A payment code the simulator answers "paying" and its first query "paid".
payment_code=290000000000000000

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a program with its output in a file of its own, shown when it fails.
run() {
  local name=$1
  shift
  echo "--- $name: $*"
  if ! "$@" >"$scratch/$name.out" 2>&1; then
    cat "$scratch/$name.out"
    fail "$name failed"
  fi
}

rm -rf "$scratch"
mkdir -p "$scratch"

# 1. Install, and check that nothing installed for consumers points back into the trees.
run install cmake --install "$build" --prefix "$prefix"
for file in "$prefix/$libdir/libqevopay.so" "$prefix/$libdir/libqevopay.so.1" \
  "$prefix/include/qevopay.h" "$prefix/$libdir/cmake/qevopay/qevopayConfig.cmake" \
  "$prefix/$libdir/pkgconfig/qevopay.pc"; do
  [[ -e $file ]] || fail "not installed: $file"
done
[[ -L $prefix/$libdir/libqevopay.so.1 ]] || fail "libqevopay.so.1 is not the SONAME link"
# The scratch prefix lies in the build tree, so its own path is taken out before looking.
prefix_real=$(realpath "$prefix")
build_real=$(realpath "$build")
source_real=$(realpath "$source")
# The log root is the build's own choice (the build tree's log folder here), named on purpose.
log_root=$(sed -n 's/^QEVOPAY_LOG_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")
while IFS= read -r -d '' file; do
  if sed -e "s|$prefix_real||g" -e "s|$prefix||g" -e '/^log_root=/d' -e '/qevopay_LOG_ROOT/d' \
    "$file" |
    grep -qF -e "$build_real" -e "$source_real"; then
    fail "$file refers to the build or source tree"
  fi
done < <(find "$prefix/include" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig" -type f -print0)

grep -qxF "set(qevopay_LOG_ROOT \"$log_root\")" "$prefix/$libdir/cmake/qevopay/qevopayConfig.cmake" ||
  fail "the CMake package does not tell the log root $log_root"
# The command line finds the library of its prefix by its run path.
if [[ -x $prefix/bin/qevopay ]]; then
  run tool-run-path env -u LD_LIBRARY_PATH "${emulator[@]}" "$prefix/bin/qevopay" --help
fi

# 2. The example, built with CMake through find_package(qevopay).
run cmake-configure cmake -S "$example" -B "$scratch/cmake-build" \
  "${toolchain[@]}" -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_PREFIX_PATH="$prefix"
found=$(sed -n 's/^qevopay_DIR:PATH=//p' "$scratch/cmake-build/CMakeCache.txt")
[[ $(realpath "$found") == $(realpath "$prefix/$libdir/cmake/qevopay") ]] ||
  fail "find_package(qevopay) found '$found', not the scratch prefix"
run cmake-build cmake --build "$scratch/cmake-build"
cashier_cmake=$scratch/cmake-build/cashier

# 3. The example, built with the compiler and pkg-config alone.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$(pkg-config --cflags --libs qevopay) || fail "pkg-config does not know qevopay"
[[ $(realpath -m "$(pkg-config --variable=includedir qevopay)") == "$prefix_real/include" &&
  $(realpath -m "$(pkg-config --variable=libdir qevopay)") == "$prefix_real/$libdir" ]] ||
  fail "pkg-config's qevopay is not the one in the scratch prefix: $flags"
[[ $(pkg-config --variable=log_root qevopay) == "$log_root" ]] ||
  fail "pkg-config does not tell the log root $log_root"
cashier_pc=$scratch/cashier-pkg-config
# shellcheck disable=SC2086 # the flags are split on purpose
run pkg-config-build "$c_compiler" -std=c11 -Wall -Wextra -o "$cashier_pc" "$example/cashier.c" \
  $flags

if [[ -z $gateway ]]; then
  echo "SKIP: the gateway simulator (qevopay-gateway) is not built; install and builds passed"
  exit 77
fi

# 4. The simulator on a free port; its first line is its address.
source "$source/scripts/lib.sh"
start_simulator "$scratch/gateway.out" "$gateway" --port 0 --merchant "$merchant:$token" ||
  fail "the simulator did not say where it listens"
gateway_pid=${simulator_pid:?}
base_address=${simulator_address:?}
trap 'kill "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true' EXIT

# 5. Both C builds and the Python example. A payment still paying that the first query finds
# paid (exit 0); one that fails (exit 1); one still paying after the last query, then cancelled
# (exit 1). The token comes once from the environment and otherwise from the command line.
export LD_LIBRARY_PATH=$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
cashier() {
  local name=$1 code=$2
  case $name in
  cashier-cmake)
    env QEVOPAY_ACCESS_TOKEN="$token" timeout 60 "${emulator[@]}" "$cashier_cmake" -p 0 -q 2 \
      -c "$code" "$base_address" "$merchant"
    ;;
  cashier-pkg-config)
    timeout 60 "${emulator[@]}" "$cashier_pc" -p 0 -q 2 -c "$code" "$base_address" "$merchant" \
      "$token"
    ;;
  cashier-python)
    env QEVOPAY_LIBRARY="$prefix/$libdir/libqevopay.so.1" timeout 60 "$python" \
      "$source/examples/python/cashier.py" --pause 0 --queries 2 --payment-code "$code" \
      "$base_address" "$merchant" "$token"
    ;;
  esac
}
cashiers=(cashier-cmake cashier-pkg-config cashier-python)
if ((${#toolchain[@]} > 0)); then
  cashiers=(cashier-cmake cashier-pkg-config)
  echo "--- cashier-python: left to the target's own system, since the host's $python cannot" \
    "load the target's library (scripts/debian-packages-test.sh --arch ARCH calls it through" \
    "python3-qevopay in a Debian chroot of that architecture)"
fi
for name in "${cashiers[@]}"; do
  run "$name" cashier "$name" "$payment_code"
  grep -q '^Query answer: .*"result_code":"01"' "$scratch/$name.out" ||
    fail "$name: the query did not find the order paid"
  for outcome in failed:280000000000009999:BarcodePay still-paying:299900000000001234:CancelPay; do
    IFS=: read -r case code last <<<"$outcome"
    if cashier "$name" "$code" >"$scratch/$name-$case.out" 2>&1; then
      cat "$scratch/$name-$case.out"
      fail "$name exits 0 for a payment $case"
    fi
    [[ $(grep -c ' answer: ' "$scratch/$name-$case.out") -gt 0 &&
      $(grep ' answer: ' "$scratch/$name-$case.out" | tail -n 1) == "$last answer: "* ]] ||
      fail "$name: a payment $case did not end with $last"
  done
done

# 6. With the simulator stopped, the example reports that the gateway did not answer.
kill "$gateway_pid"
wait "$gateway_pid" || fail "the simulator did not stop cleanly"
trap - EXIT
if timeout 60 "${emulator[@]}" "$cashier_pc" -c "$payment_code" "$base_address" "$merchant" \
  "$token" >"$scratch/cashier-no-gateway.out" 2>&1; then
  cat "$scratch/cashier-no-gateway.out"
  fail "the cashier exits 0 without a gateway"
fi
echo "PASS"
