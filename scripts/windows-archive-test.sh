#!/usr/bin/env bash
# Unpacks one Windows archive and runs its qevopay.exe under Wine (WINEPREFIX from the
# caller) against the gateway simulator of the Linux build: a payment that settles. Then the C
# frame test is built from the archive's header against each of its import libraries (the
# MSVC one read by MinGW's linker) and run beside its DLL.
# Usage: windows-archive-test.sh ARCHIVE LINUX_BUILD_DIR
set -euo pipefail
tests=$(cd "$(dirname "$0")/../tests" && pwd)
archive=$1
gateway=$2/tools/gateway-sim/qevopay-gateway
[ -x "$gateway" ] || { echo "no simulator at $gateway; build Linux first" >&2; exit 1; }

work=$(mktemp -d)
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

unzip -q "$archive" -d "$work"
exe=$(find "$work" -name qevopay.exe)
unpacked=$(dirname "$exe")
loader=/usr/lib/wine/wine64
compiler=x86_64-w64-mingw32-gcc-posix
if [[ "$archive" == *-win32.zip ]]; then
  loader=/usr/lib/wine/wine
  compiler=i686-w64-mingw32-gcc-posix
fi

token="archive-token-$$"
printf '100000001 %s\n' "$token" >"$work/merchants"
mkfifo "$work/gateway.out"
"$gateway" --port 0 --merchant-file "$work/merchants" --quiet >"$work/gateway.out" &
gateway_pid=$!
exec 3<"$work/gateway.out"
read -r -t 10 first_line <&3 || { echo "the simulator did not start" >&2; exit 1; }
base_address=${first_line#listening on }

answer=$("$loader" "$exe" barcodepay --merchant-no 100000001 --terminal-id T0001 \
  --terminal-trace "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)" \
  --terminal-time "$(date +%Y%m%d%H%M%S)" --auth-no 280000000000000000 --total-fee 1 \
  --goods-detail "矿泉水 x1" \
  --access-token "$token" --base-address "$base_address" 2>/dev/null)
echo "$answer"
grep -q "\"return_code\":[[:space:]]*\"01\"" <<<"$answer" &&
  grep -q "\"result_code\":[[:space:]]*\"01\"" <<<"$answer" || {
  echo "no settled payment from $(basename "$archive")" >&2
  exit 1
}

for import_library in libqevopay.dll.a qevopay.lib; do
  "$compiler" -std=c11 -I"$unpacked" -I"$tests" -o "$unpacked/c_frame_test.exe" \
    "$tests/api/c_frame_test.c" "$tests/api/refused_port_windows.c" \
    "$unpacked/$import_library" -lws2_32
  "$loader" "$unpacked/c_frame_test.exe" >/dev/null 2>&1 || {
    echo "the C frame test linked against $import_library failed" >&2
    exit 1
  }
  echo "C frame test through $import_library: ok"
done
