#!/usr/bin/env bash
# Unpacks one Windows archive and checks it as an integrator receives it: its files, their CRLF
# line ends, the ASCII header, the .def, the version everywhere. Then, under Wine (WINEPREFIX
# and drive d: from the caller), the archive's qevopay.exe pays against the archive's own
# simulator under the ANSI code pages 936 and 1252 (the simulator's request log records it),
# the payment code comes from a file and a file or path it must not take is refused, a request
# log path the simulator must not write stops it, a refused call shows the library's
# standard-error line readably, and the C frame test is built from the archive's header
# against each of its import libraries (the MSVC one read by MinGW's linker) and run beside
# its DLL.
# Usage: windows-archive-test.sh ARCHIVE
set -euo pipefail
tests=$(cd "$(dirname "$0")/../tests" && pwd)
source "$(dirname "$0")/lib.sh"
archive=$1

work=$(mktemp -d)
gateway_pid=""
stop_gateway() {
  [ -n "$gateway_pid" ] || return 0
  kill -TERM "$gateway_pid" 2>/dev/null || true
  # Bounded: a Wine process that ignores the signal is killed.
  local tries=0
  while kill -0 "$gateway_pid" 2>/dev/null && [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -KILL "$gateway_pid" 2>/dev/null || true
  wait "$gateway_pid" 2>/dev/null || true
  gateway_pid=""
}
cleanup() {
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$(basename "$archive"): $*" >&2
  exit 1
}

# The payments are found in the library's log on drive d:.
[ -e "${WINEPREFIX:-}/dosdevices/d:" ] || fail "no drive d: in the Wine prefix '${WINEPREFIX:-}'"
unzip -q "$archive" -d "$work"
exe=$(find "$work" -name qevopay.exe)
unpacked=$(dirname "$exe")
loader=/usr/lib/wine/wine64
compiler=x86_64-w64-mingw32-gcc-posix
objdump=x86_64-w64-mingw32-objdump
if [[ "$archive" == *-win32.zip ]]; then
  loader=/usr/lib/wine/wine
  compiler=i686-w64-mingw32-gcc-posix
  objdump=i686-w64-mingw32-objdump
fi
version=$(basename "$archive" .zip)
version=${version#qevopay-}
version=${version%-win*}

# The files, every text file with CRLF line ends.
text_files=(qevopay.h qevopay.def windows-callers.md LICENSE README.txt merchants.txt)
for file in qevopay.dll qevopay.exe qevopay-gateway.exe qevopay.lib libqevopay.dll.a \
  "${text_files[@]}"; do
  [ -f "$unpacked/$file" ] || fail "no $file"
done
for file in "${text_files[@]}"; do
  if grep -q $'[^\r]$' "$unpacked/$file" || grep -q '^$' "$unpacked/$file"; then
    fail "$file has a line without CRLF"
  fi
done
if LC_ALL=C grep -q '[^[:print:][:space:]]' "$unpacked/qevopay.h"; then
  fail "qevopay.h is not ASCII only"
fi
grep -q "^#define QEVOPAY_VERSION_STRING \"$version\"" "$unpacked/qevopay.h" ||
  fail "qevopay.h does not give the version $version"
grep -q "qevopay $version " "$unpacked/README.txt" || fail "README.txt does not name $version"
! grep -q 'qevopay\.map' "$unpacked/qevopay.def" || fail "qevopay.def speaks of qevopay.map"
if [[ "$archive" == *-win64.zip ]] && grep -q '@' "$unpacked/qevopay.def"; then
  fail "the 64-bit qevopay.def carries 32-bit decorations"
fi
for program in qevopay.dll qevopay.exe qevopay-gateway.exe; do
  "$objdump" -h "$unpacked/$program" | grep -q ' \.rsrc ' || fail "$program has no resources"
  # VERSIONINFO's strings are UTF-16.
  x86_64-w64-mingw32-strings -el "$unpacked/$program" | grep -qx "$program" ||
    fail "$program has no version resource naming it"
  x86_64-w64-mingw32-strings -el "$unpacked/$program" | grep -qx "$version" ||
    fail "$program's version resource does not hold $version"
done

cd "$unpacked"
run() { "$loader" "$@" 2>"$work/stderr"; }
in_code_page() {
  local locale=zh_CN.UTF-8
  [ "$1" = 1252 ] && locale=en_US.UTF-8
  shift
  env LC_ALL=$locale "$loader" "$@" 2>"$work/stderr"
}
[ "$(run qevopay.exe --version | tr -d '\r')" = "qevopay $version" ] ||
  fail "qevopay.exe --version"
[ "$(run qevopay-gateway.exe --version | tr -d '\r')" = "qevopay-gateway $version" ] ||
  fail "qevopay-gateway.exe --version"
for help in '/?' -h --help; do
  run qevopay.exe "$help" | grep -q '^usage: qevopay' || fail "qevopay.exe $help"
  run qevopay.exe barcodepay "$help" | grep -q '^usage: qevopay barcodepay' ||
    fail "qevopay.exe barcodepay $help"
  run qevopay-gateway.exe "$help" | grep -q '^Usage: qevopay-gateway' ||
    fail "qevopay-gateway.exe $help"
done

# The simulator with the archive's own sample merchants.
merchant_no=$(awk '!/^#/ && NF == 2 {print $1; exit}' merchants.txt)
token=$(awk '!/^#/ && NF == 2 {print $2; exit}' merchants.txt | tr -d '\r')
start_simulator "$work/gateway.out" "$loader" qevopay-gateway.exe --port 0 \
  --merchant-file merchants.txt --quiet --request-log requests.jsonl || fail "the simulator did not start"
gateway_pid=${simulator_pid:?}
base_address=${simulator_address:?}

# Pays in one code page with a goods_detail that it holds, and finds in the library's log
# what was sent.
paid_traces=()
pay_in() {
  local code_page=$1 goods=$2 trace answer
  trace=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
  answer=$(in_code_page "$code_page" qevopay.exe barcodepay --merchant-no "$merchant_no" \
    --terminal-id T0001 --terminal-trace "$trace" --terminal-time "$(date +%Y%m%d%H%M%S)" \
    --auth-no 280000000000000000 --total-fee 1 --goods-detail "$goods" \
    --access-token "$token" --base-address "$base_address")
  echo "$answer"
  paid_traces+=("$trace")
  if ! grep -q '"return_code":[[:space:]]*"01"' <<<"$answer" ||
    ! grep -q '"result_code":[[:space:]]*"01"' <<<"$answer"; then
    fail "no settled payment in code page $code_page"
  fi
  local log
  log=$WINEPREFIX/dosdevices/d:/qevoPay/log/$(date +%Y%m)/$(date +%Y%m%d).log
  grep -a "$trace" "$log" | iconv -c -f "CP$code_page" -t UTF-8 |
    grep -qF "\"goods_detail\":\"$goods\"" ||
    fail "code page $code_page: goods_detail \"$goods\" did not go out as typed"
}
pay_in 936 "矿泉水 x1"
pay_in 1252 "Café crème x1"
records=$(grep -c '^{"path":"/qevo/pay/110/barcodepay","members":{"auth_no":"28\*\{12\}0000",' \
  requests.jsonl) || true
[ "$records" = 2 ] || fail "the simulator's request log holds $records payments, not 2"
grep -q '"total_fee":"1"' requests.jsonl || fail "the request log does not name the amount"

# The payment code from a file of one line; a blank in it, or a folder at the path, is refused
# before anything is sent.
printf '280000000000000000\r\n' >code.txt
printf '280000000000000000 \r\n' >code-blank.txt
mkdir a-folder
answer=$(in_code_page 936 qevopay.exe payservice --merchant-no "$merchant_no" \
  --terminal-id T0001 --auth-no-file code.txt --total-fee 1 --access-token "$token" \
  --base-address "$base_address")
grep -q '"result_code":[[:space:]]*"01"' <<<"$answer" ||
  fail "no payment with the code from a file: $answer"
sent=$(grep -c . requests.jsonl)
for refused in code-blank.txt a-folder; do
  in_code_page 936 qevopay.exe barcodepay --merchant-no "$merchant_no" --terminal-id T0001 \
    --auth-no-file "$refused" --total-fee 1 --access-token "$token" \
    --base-address "$base_address" >/dev/null && status=0 || status=$?
  [ "$status" = 2 ] && grep -q "payment code.* $refused" "$work/stderr" ||
    fail "--auth-no-file $refused was not refused (status $status): $(cat "$work/stderr")"
done
[ "$(grep -c . requests.jsonl)" = "$sent" ] || fail "a refused payment code file was sent"

# A request log path that is a folder, or a second name of a file, stops the simulator before
# it listens.
ln requests.jsonl second-name.jsonl
for refused in a-folder second-name.jsonl; do
  timeout 30 "$loader" qevopay-gateway.exe --port 0 --merchant-file merchants.txt \
    --request-log "$refused" >"$work/refused.out" 2>"$work/stderr" && status=0 || status=$?
  [ "$status" = 2 ] && [ ! -s "$work/refused.out" ] &&
    grep -q "cannot write request log $refused: " "$work/stderr" ||
    fail "--request-log $refused was not refused (status $status): $(cat "$work/stderr")"
done

# recover reads the day's log in the ANSI code page: both payments are paid there, so it asks
# the gateway nothing and exits 0.
recovered=$(in_code_page 936 qevopay.exe recover --merchant-no "$merchant_no" \
  --terminal-id T0001 --access-token "$token" --base-address "$base_address" --looks 1) ||
  fail "qevopay.exe recover: status $? $recovered"
for trace in "${paid_traces[@]}"; do
  grep -q "BarcodePay .*$trace .* paid .*(not asked)" <<<"$recovered" ||
    fail "qevopay.exe recover: $trace is not paid in the log: $recovered"
done
echo "recover from the day's log: ok"

# Nothing listens on the simulator's port once it is stopped: the library answers with its
# own GBK answer and writes its GBK standard-error line, both shown in UTF-8; the query never
# went out, which the command line's exit status 4 says.
stop_gateway
for code_page in 936 1252; do
  answer=$(in_code_page "$code_page" qevopay.exe query --merchant-no "$merchant_no" \
    --terminal-id T0001 --terminal-trace 00000000000000000000000000000001 \
    --terminal-time "$(date +%Y%m%d%H%M%S)" --out-trade-no 1 --access-token "$token" \
    --base-address "$base_address") && status=0 || status=$?
  if [ "$status" -ne 4 ] || ! grep -q '"return_msg":[[:space:]]*"请求网络异常"' <<<"$answer"; then
    fail "code page $code_page: a refused query answered (status $status) $answer"
  fi
  grep -q '不能连接到remote主机或者代理' "$work/stderr" ||
    fail "code page $code_page: the library's standard-error line is not shown in UTF-8"
done
echo "version, files, code pages 936 and 1252, secret and log files, standard error: ok"

for import_library in libqevopay.dll.a qevopay.lib; do
  "$compiler" -std=c11 -I"$unpacked" -I"$tests" -o "$unpacked/c_frame_test.exe" \
    "$tests/api/c_frame_test.c" "$tests/api/refused_port_windows.c" \
    "$unpacked/$import_library" -lws2_32
  "$loader" "$unpacked/c_frame_test.exe" >/dev/null 2>&1 || fail "the C frame test linked \
against $import_library failed"
  echo "C frame test through $import_library: ok"
done
