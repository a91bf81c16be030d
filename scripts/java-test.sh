#!/usr/bin/env bash
# Takes the Java code of docs/java.md (each ```java block names its file on its first line),
# compiles it with Debian's JDK and JNA, and runs the cashier against the gateway simulator of
# the build under LANG=C (as a systemd service without a locale runs) and LANG=C.UTF-8. Each run
# must exit 0 (paid, refund answer read back in Chinese, prepayment stopped by closing it), and
# the library's log must show the Chinese goods_detail exactly as the Java code wrote it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

packages=(default-jdk-headless libjna-java)
ensure_packages "${packages[@]}"

build=$(qevopay_build_dir)
library=$build/src/libqevopay.so.1
gateway=$build/tools/gateway-sim/qevopay-gateway
cli=$build/tools/cli/qevopay
if [ ! -e "$library" ] || [ ! -x "$gateway" ] || [ ! -x "$cli" ]; then
  QEVOPAY_BUILD_DIR=$build bash scripts/setup.sh
fi
jna=/usr/share/java/jna.jar
goods_detail="拿铁咖啡 大杯"
merchant=8580000000001
token=java-test-token
# "Paying" at first, one query paying, the next paid.
payment_code=290100000000001234

work=$(mktemp -d)
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The page's Java files.
mkdir -p "$work/src" "$work/classes"
awk -v dir="$work/src" '
  /^```java$/ { inside = 1; file = ""; next }
  /^```$/ { inside = 0; next }
  inside && file == "" && /^\/\/ [A-Za-z]+\.java$/ { file = dir "/" $2; next }
  inside && file != "" { print > file }
' docs/java.md
for file in QevoPay.java Cashier.java; do
  [ -f "$work/src/$file" ] || fail "docs/java.md holds no $file"
done
javac -Xlint:all -Werror -encoding UTF-8 -cp "$jna" -d "$work/classes" "$work/src"/*.java

# The simulator on a free port; a prepaid order stays unpaid far longer than the service polls,
# so only closing it ends the service early.
start_simulator "$work/gateway.out" "$gateway" --port 0 --merchant "$merchant:$token" \
  --prepay-paid-after 1000 || fail "the simulator did not start"
gateway_pid=${simulator_pid:?}
base_address=${simulator_address:?}

for locale in C C.UTF-8; do
  echo "--- LANG=$locale"
  day_before=$(date +%Y%m%d)
  if ! env LANG="$locale" LC_ALL="$locale" timeout 120 java -Dqevopay.library="$library" \
    -cp "$jna:$work/classes" Cashier "$base_address" "$merchant" "$token" "$payment_code" \
    >"$work/cashier.out" 2>"$work/cashier.err"; then
    cat "$work/cashier.out" "$work/cashier.err"
    fail "the cashier failed under LANG=$locale"
  fi
  day_after=$(date +%Y%m%d)
  cat "$work/cashier.out"
  trace=$(sed -n 's/^payment trace: //p' "$work/cashier.out")
  [ -n "$trace" ] || fail "no payment trace under LANG=$locale"
  for day in $(printf '%s\n' "$day_before" "$day_after" | sort -u); do
    "$cli" log --date "$day" --match "$trace" || true
  done >"$work/log.out" 2>&1
  grep -qF "\"goods_detail\":\"$goods_detail\"" "$work/log.out" || {
    cat "$work/log.out"
    fail "goods_detail did not reach the library intact under LANG=$locale"
  }
  echo "goods_detail arrived intact: $goods_detail"
done
echo "PASS"
