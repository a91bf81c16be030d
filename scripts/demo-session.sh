#!/usr/bin/env bash
# A short cashier session against the gateway simulator on a free loopback port: a payment
# paid at once, one still paying that PayService settles, a QR-code prepayment that
# PrepayService follows, a query and a refund; then the session's log lines.
# usage: scripts/demo-session.sh [BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(cd "${1:-build}" && pwd)
gateway=$build/tools/gateway-sim/qevopay-gateway
cli=$build/tools/cli/qevopay
log_root=$(sed -n 's/^QEVOPAY_LOG_ROOT:PATH=//p' "$build/CMakeCache.txt")
for program in "$gateway" "$cli"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first" >&2; exit 1; }
done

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

merchant=100000001
terminal=T0001
# The token stays out of every command line: the simulator and the cashier read it from files.
printf '%s %s\n' "$merchant" "demo-token-$(date +%s%N)" >"$work/merchants"
cut -d' ' -f2 "$work/merchants" >"$work/token"

start_simulator "$work/gateway.out" "$gateway" --port 0 --merchant-file "$work/merchants" \
  --prepay-paid-after 1 --quiet || { echo "demo: the simulator did not start" >&2; exit 1; }
gateway_pid=${simulator_pid:?}
base_address=${simulator_address:?}
echo "gateway simulator: $base_address"

day_file="$log_root/$(date +%Y%m)/$(date +%Y%m%d).log"
lines_before=0
[ -f "$day_file" ] && lines_before=$(wc -l <"$day_file")

trace() { python3 -c 'import uuid; print(uuid.uuid4().hex.upper())'; }
now() { date +%Y%m%d%H%M%S; }
common=(--merchant-no "$merchant" --terminal-id "$terminal" --access-token-file "$work/token"
        --base-address "$base_address")
field() { python3 -c 'import json,sys; print(json.loads(sys.stdin.read()).get(sys.argv[1], ""))' "$1"; }

step() { printf '\n== %s\n' "$*"; }

step "BarcodePay: a payment code that is paid at once"
payment_trace=$(trace)
payment_time=$(now)
"$cli" barcodepay "${common[@]}" --terminal-trace "$payment_trace" --terminal-time "$payment_time" \
  --auth-no 280000000000000000 --total-fee 1 --goods-detail "矿泉水 x1" 2>/dev/null | tee "$work/paid"
out_trade_no=$(field out_trade_no <"$work/paid")

step "PayService: the customer is still confirming; the service polls until it is settled"
"$cli" payservice "${common[@]}" --auth-no 290000000000000000 --total-fee 2 2>/dev/null

step "PrepayService: a QR code for the customer to scan, followed until paid"
"$cli" prepayservice "${common[@]}" --pay-type 010 --terminal-trace "$(trace)" \
  --terminal-time "$(now)" --total-fee 3 --order-body "早餐" 2>/dev/null

step "Query: the first payment, by its order number $out_trade_no"
"$cli" query "${common[@]}" --terminal-trace "$(trace)" --terminal-time "$(now)" \
  --out-trade-no "$out_trade_no" 2>/dev/null

step "Refund: the first payment"
"$cli" refund "${common[@]}" --terminal-trace "$(trace)" --terminal-time "$(now)" \
  --refund-fee 1 --out-trade-no "$out_trade_no" --pay-trace "$payment_trace" \
  --pay-time "$payment_time" 2>/dev/null

step "The session's log lines ($day_file, shown in UTF-8)"
"$cli" log --log-root "$log_root" | tail -n +"$((lines_before + 1))"
echo
echo "demo finished"
