#!/usr/bin/env bash
# The fault ledger (tests/ledger): tills making seeded sales through the library and through
# the fault proxy (tools/fault-proxy) in front of the gateway simulator, every answer held to
# what the simulator's request log says the gateway holds. All on loopback, every server
# started and stopped here, every run bounded in time.
#   scripts/fault-ledger.sh --short
#       the CI run: the oracle's and the proxy's own tests, the short mix (every fault,
#       redirects and outages often), then a run over TLS, fixed seeds; fails on any violation
#       and prints the command that replays it
#   scripts/fault-ledger.sh --long [CALLS [MODE...]]
#       the four long runs (default 1000 library calls each, naive tills beside them): plain
#       with the default mix, plain with redirects at a quarter of the connections, with
#       outages, over TLS (or the modes named); prints the tables, fails on none
#   scripts/fault-ledger.sh --mode MODE --seed N [--calls N] [--tills N] [--budget SECONDS]
#       one run, asserted (the replay command of a failed run)
# Over TLS the library trusts a CA made here for the run: the test runs in a mount namespace
# of its own in which that CA replaces the system's bundle (as root, like the real-peer stage).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=QEVOPAY_BUILD_DIR bash "$PWD/scripts/fault-ledger.sh" "$@"
fi

packages=(nginx openssl python3 util-linux)
mapfile -t missing < <(missing_packages "${packages[@]}")
if [ "${#missing[@]}" -gt 0 ]; then
  apt_install "${missing[@]}"
  # Where installing started nginx's own service, it is stopped: the runs start their own.
  if printf '%s\n' "${missing[@]}" | grep -qx nginx; then
    invoke-rc.d nginx stop >/dev/null 2>&1 || true
  fi
fi

build=$(qevopay_build_dir)
if [ ! -e "$build/src/libqevopay.so.1" ] || [ ! -x "$build/tools/gateway-sim/qevopay-gateway" ]; then
  bash scripts/setup.sh
fi
log_root=$(sed -n 's/^QEVOPAY_LOG_ROOT:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d /tmp/qevopay-ledger-XXXXXX)
# nginx's worker reads the leaf's certificate here as its own user.
chmod 755 "$work"
# Kept when a run fails, for its request log, its faults and its tills' calls.
kept=0
trap '[ "$kept" -eq 1 ] || rm -rf "$work"' EXIT

# A root and a leaf for 127.0.0.1 that it signs, made once for the runs over TLS.
make_chain() {
  local chain=$work/chain
  [ -f "$chain/leaf.pem" ] && return 0
  mkdir -p "$chain"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qevopay-ledger-root \
    -keyout "$chain/root.key" -out "$chain/root.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
    -keyout "$chain/leaf.key" -out "$chain/leaf.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$chain/leaf.ext"
  openssl x509 -req -in "$chain/leaf.csr" -CA "$chain/root.pem" -CAkey "$chain/root.key" \
    -CAcreateserial -days 2 -extfile "$chain/leaf.ext" -out "$chain/leaf.pem" 2>/dev/null
}

# One run: MODE SEED CALLS TILLS NAIVE_TILLS BUDGET STRICT(1|0).
run() {
  local mode=$1 seed=$2 calls=$3 tills=$4 naive=$5 budget=$6 strict=$7
  local replay="bash scripts/fault-ledger.sh --mode $mode --seed $seed --calls $calls"
  replay+=" --tills $tills --budget $budget"
  local command=(/usr/bin/python3 tests/ledger/ledger.py run --mode "$mode" --seed "$seed"
    --calls "$calls" --tills "$tills" --processes 3 --naive-tills "$naive" --budget "$budget"
    --build "$build" --log-root "$log_root" --work "$work/run-$mode-$seed" --replay "$replay")
  [ "$strict" -eq 1 ] && command+=(--assert)
  echo "--- fault ledger: $mode, seed $seed, about $calls calls, $tills tills"
  # The bound ends only a hung run: the tills stop starting sales after the budget, and a
  # sale in flight ends within the library's own bounds.
  local limit=$((${budget%.*} + 900))
  local status=0
  if [ "$mode" = tls ]; then
    make_chain
    if ! unshare --mount true 2>/dev/null; then
      echo "fault ledger: no private mount namespace here: the run over TLS is skipped"
      return 0
    fi
    command+=(--tls-dir "$work/chain" --ca-file "$work/chain/root.pem")
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    timeout "$limit" unshare --mount sh -c \
      'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' \
      sh "$work/chain/root.pem" "${command[@]}" || status=$?
  else
    timeout "$limit" "${command[@]}" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    kept=1
    echo "fault ledger: the run's files are kept in $work/run-$mode-$seed" >&2
  fi
  return "$status"
}

case ${1:-} in
  --short)
    # The ledger's own judgement and the proxy's faults first (a second).
    timeout 120 /usr/bin/python3 tests/ledger/oracle_test.py
    timeout 120 /usr/bin/python3 tests/ledger/fault_proxy_test.py
    run short 20270104 240 12 0 120 1
    run tls 20270105 120 8 0 90 1
    ;;
  --long)
    calls=${2:-1000}
    modes=("${@:3}")
    [ "${#modes[@]}" -gt 0 ] || modes=(plain redirects outages tls)
    declare -A seeds=([plain]=101 [redirects]=102 [outages]=103 [tls]=104)
    status=0
    for mode in "${modes[@]}"; do
      run "$mode" "${seeds[$mode]:-105}" "$calls" 20 6 1500 0 || status=1
    done
    exit "$status"
    ;;
  --mode)
    mode=$2 seed=1 calls=300 tills=12 budget=600
    shift 2
    while [ $# -gt 0 ]; do
      case $1 in
        --seed) seed=$2 ;;
        --calls) calls=$2 ;;
        --tills) tills=$2 ;;
        --budget) budget=$2 ;;
        *) echo "fault-ledger: unknown option $1" >&2 && exit 2 ;;
      esac
      shift 2
    done
    run "$mode" "$seed" "$calls" "$tills" 0 "$budget" 1
    ;;
  *)
    echo "usage: scripts/fault-ledger.sh --short | --long [CALLS] | --mode MODE --seed N" \
      "[--calls N] [--tills N] [--budget SECONDS]" >&2
    exit 2
    ;;
esac
