#!/usr/bin/env bash
# The examples of the Windows callers' guide, taken from the windows-callers.md that each
# archive ships and run against the gateway simulator of the Linux build on loopback:
# - C: till.c (linked with the import library) and till_loaded.c (loading the DLL) for the
#   archive's target under Wine, with the ANSI code pages 936 and 1252; tests/windows/
#   callers_check.c through the guide's loader checks the stack pointer around the eight calls
#   (x86) and the memory a call keeps;
# - C#: Qevopay.cs and Till.cs compiled with Mono's mcs, run on Linux against libqevopay.so.1
#   (Wine has no .NET runtime here);
# - Pascal: qevopay.pas and till.pas with Free Pascal for Linux and, from the win64 archive,
#   for Win64 under Wine (its RTL built once from fpc-source and kept in the build tree);
# - VB6/VBA and PowerBuilder, which cannot run here: their declarations checked against the
#   archive's qevopay.h;
# - Node.js: till.js runs in scripts/node-test.sh --windows, which brings node.exe and the
#   package.
# Every session must settle all eight calls; the threaded ones must show the QR code while
# PrepayService still polls; the Chinese texts must come out as the guide says for each code
# page.
#
# Usage: windows-callers-test.sh [ARCHIVE...]
#   default: build-windows/dist/qevopay-*-win64.zip and -win32.zip (scripts/windows.sh package)
# QEVOPAY_BUILD_DIR (default build) is the Linux build with the simulator and the library;
# QEVOPAY_WINDOWS_DIR (default build-windows) holds the Wine prefix and the Pascal RTL.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=$PWD
windows_dir=$(qevopay_windows_dir)
linux_build=$(qevopay_build_dir)

install_packages() {
  local packages=(
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 wine32:i386 unzip locales python3
    # C#: the compiler, the runtime and its code pages (936 and 1252).
    mono-mcs mono-runtime libmono-i18n4.0-all
    # Pascal: the compiler with its Linux units, and the sources of the Win64 RTL.
    fp-compiler fpc-source
  )
  local missing
  mapfile -t missing < <(missing_packages "${packages[@]}")
  [ "${#missing[@]}" -gt 0 ] || return 0
  dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
  apt_install "${missing[@]}"
}

# Writes each code block of the guide marked <!-- example: NAME --> to DIR/NAME, with LF line
# ends whatever the archive's text files carry.
extract_examples() {
  local guide=$1 dir=$2
  mkdir -p "$dir"
  awk -v dir="$dir" '
    { sub(/\r$/, "") }
    /^<!-- example: [^ ]+ -->$/ { name = $3; next }
    name != "" && !inside && /^```/ { inside = 1; out = dir "/" name; printf "" > out; next }
    inside && /^```$/ { inside = 0; close(out); name = ""; next }
    inside { print > out }' "$guide"
}

# The Win64 RTL for Free Pascal, compiled once per compiler version from Debian's fpc-source.
fpc_win64_units() {
  local version units source
  version=$(ppcx64 -iV)
  units=$windows_dir/fpc-rtl-win64-$version
  if [ ! -f "$units/.built" ]; then
    source=/usr/share/fpcsrc/$version/rtl
    rm -rf "$units"
    mkdir -p "$units"
    local compile=(ppcx64 -Twin64 -n -O2 -FU"$units" -Fu"$units" -Fi"$source/inc"
      -Fi"$source/x86_64" -Fi"$source/win" -Fi"$source/win64" -Fu"$source/inc"
      -Fu"$source/x86_64" -Fu"$source/win")
    (cd "$source/win64" &&
      "${compile[@]}" -Us -Sg system.pp &&
      "${compile[@]}" -Fi"$source/objpas" "$source/objpas/objpas.pp" &&
      "${compile[@]}" -Fi"$source/objpas/sysutils" -Fi"$source/objpas/classes" \
        -I"$source/objpas" -I"$source/win/wininc" -Fu"$source/win/wininc" \
        -Fu"$source/objpas" buildrtl.pp) >"$units/build.log" 2>&1 || {
      cat "$units/build.log" >&2
      exit 1
    }
    touch "$units/.built"
  fi
  echo "$units"
}

work=$(mktemp -d)
gateway_pid=""
wine_started=0
wineserver=/usr/lib/wine/wineserver
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  if [ "$wine_started" -eq 1 ]; then
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The Wine prefix of the Windows build, its server started before the programs and stopped
# after (its helpers would otherwise hold the first program's output open), drive d: mapped to
# a folder of this run whose day files the checks read.
export WINEPREFIX=$windows_dir/wine WINEDEBUG=-all
start_wine() {
  mkdir -p "$WINEPREFIX" "$work/drive-d"
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  LC_ALL=zh_CN.UTF-8 "$wineserver" -p >/dev/null 2>&1
  wine_started=1
  LC_ALL=zh_CN.UTF-8 /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  ln -sfn "$work/drive-d" "$WINEPREFIX/dosdevices/d:"
}

start_gateway() {
  local token=$1
  printf '100000001 %s\n' "$token" >"$work/merchants"
  start_simulator "$work/gateway.out" "$linux_build/tools/gateway-sim/qevopay-gateway" \
    --port 0 --merchant-file "$work/merchants" --quiet || exit 1
  gateway_pid=${simulator_pid:?}
  base_address=${simulator_address:?}
}

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# Checks one session's output (UTF-8) against what the guide says it prints.
#   check_session NAME OUTPUT CODE_PAGE QR_WHILE_POLLING LOG_BEFORE_BYTES LOG_FILE SENDS_GOODS
check_session() {
  local name=$1 output=$2 code_page=$3 qr_while_polling=$4 log_from=$5 log_file=$6 goods=$7
  local call line paid failures_before=$failures
  for call in BarcodePay Query Refund PrePay ClosePay PayService CancelPay PrepayService; do
    line=$(grep -a -m1 "^$call: " "$output" || true)
    paid='"result_code":[[:space:]]*"01"'
    [[ "$call" =~ ^(Refund|ClosePay|CancelPay)$ ]] && paid='"return_code":[[:space:]]*"01"'
    if ! grep -q '"return_code":[[:space:]]*"01"' <<<"$line" || ! grep -Eq "$paid" <<<"$line"
    then
      fail "$name: $call answered '${line:-nothing}'"
    fi
  done
  grep -aq '^QR code: https://qr.qevopay.invalid/' "$output" || fail "$name: no QR code"
  if [ "$qr_while_polling" = yes ] &&
    ! grep -a -E '^(QR code|PrepayService): ' "$output" | head -1 | grep -q '^QR code'; then
    fail "$name: the QR code came only after PrepayService returned"
  fi
  local refund_text='"return_msg":[[:space:]]*"退款成功"' goods_text='"goods_detail":"矿泉水 x1"'
  if [ "$code_page" = 1252 ]; then
    refund_text='"return_msg":[[:space:]]*"\?\?\?\?"'
    goods_text='"goods_detail":"??? x1"'
  fi
  grep -a '^Refund: ' "$output" | grep -Eq "$refund_text" ||
    fail "$name: under code page $code_page Refund's return_msg is not $refund_text"
  if [ "$goods" = yes ] &&
    ! tail -c +"$((log_from + 1))" "$log_file" | iconv -f GBK -t UTF-8 -c |
    grep -aF "BarcodePay" | grep -qF "$goods_text"; then
    fail "$name: the log's BarcodePay line does not hold $goods_text"
  fi
  [ "$failures" -gt "$failures_before" ] || echo "$name: all eight settled (code page $code_page)"
}

# The day file the library writes now (the Linux root or Wine's drive d:) and its size.
day_file() { echo "$1/$(date +%Y%m)/$(date +%Y%m%d).log"; }
file_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

run_windows() {
  local name=$1 dir=$2 loader=$3 code_page=$4 qr_while_polling=$5 goods=$6
  shift 6
  local locale=zh_CN.UTF-8 charset=GBK log log_from
  [ "$code_page" = 1252 ] && locale=en_US.UTF-8 charset=CP1252
  log=$(day_file "$work/drive-d/qevoPay/log")
  log_from=$(file_size "$log")
  (cd "$dir" && LC_ALL=$locale "$loader" "$@" "$base_address" 100000001 "$token" 2>/dev/null) |
    iconv -f "$charset" -t UTF-8 -c >"$work/$name.out" || fail "$name: exited with an error"
  check_session "$name" "$work/$name.out" "$code_page" "$qr_while_polling" "$log_from" "$log" \
    "$goods"
}

# C and Pascal for one archive's target under Wine.
test_archive() {
  local archive=$1 unpacked arch compiler loader guide
  unpacked=$work/$(basename "$archive" .zip)
  unzip -q "$archive" -d "$unpacked"
  unpacked=$(dirname "$(find "$unpacked" -name qevopay.dll)")
  guide=$unpacked/windows-callers.md
  arch=x86_64 compiler=x86_64-w64-mingw32-gcc-posix loader=/usr/lib/wine/wine64
  if [[ "$archive" == *-win32.zip ]]; then
    arch=i686 compiler=i686-w64-mingw32-gcc-posix loader=/usr/lib/wine/wine
  fi
  local examples=$work/examples-$arch
  extract_examples "$guide" "$examples"
  echo "== C examples of $(basename "$archive") under Wine"
  cp "$examples"/*.c "$examples"/*.h "$unpacked/"
  (cd "$unpacked" &&
    "$compiler" -std=c11 -Wall -Wextra -Werror -O2 -o till.exe till.c libqevopay.dll.a &&
    "$compiler" -std=c11 -Wall -Wextra -Werror -O2 -o till_loaded.exe till_loaded.c \
      qevopay_load.c &&
    "$compiler" -std=c11 -Wall -Wextra -Werror -O0 -fno-defer-pop -I. -o callers_check.exe \
      "$root/tests/windows/callers_check.c" qevopay_load.c)
  local code_page
  for code_page in 936 1252; do
    run_windows "till.c-$arch-$code_page" "$unpacked" "$loader" "$code_page" yes yes till.exe
    run_windows "till_loaded.c-$arch-$code_page" "$unpacked" "$loader" "$code_page" no no \
      till_loaded.exe
  done
  (cd "$unpacked" &&
    LC_ALL=zh_CN.UTF-8 "$loader" callers_check.exe "$base_address" 100000001 "$token" \
      2>/dev/null) || fail "callers_check on $arch"

  if [ "$arch" = x86_64 ]; then
    echo "== Pascal examples of $(basename "$archive") for Win64 under Wine"
    local units pascal=$work/pascal-win64
    units=$(fpc_win64_units)
    mkdir -p "$pascal"
    cp "$examples/qevopay.pas" "$examples/till.pas" "$unpacked/qevopay.dll" "$pascal/"
    (cd "$pascal" && ppcx64 -Twin64 -n -Fu"$units" -FE. -FU. till.pas >build.log 2>&1) || {
      cat "$pascal/build.log" >&2
      fail "till.pas for Win64 did not build"
      return
    }
    for code_page in 936 1252; do
      run_windows "till.pas-win64-$code_page" "$pascal" "$loader" "$code_page" yes yes till.exe
    done
  fi
}

# C# and Pascal on Linux against libqevopay.so.1 (GBK always), from one archive's guide, with
# the VB and PowerBuilder declarations checked against its header.
test_linux_and_declarations() {
  local guide=$1 header=$2 examples=$work/examples-linux
  extract_examples "$guide" "$examples"
  echo "== VB and PowerBuilder declarations"
  python3 "$root/tests/windows/callers_declarations.py" "$header" "$examples/Qevopay.bas" \
    "$examples/qevopay.pbx" || fail "VB or PowerBuilder declarations"

  local log log_from library=$linux_build/src
  log=$(day_file "$linux_build/log")
  echo "== C# examples with Mono on Linux"
  (cd "$examples" && mcs -nologo -warnaserror -out:Till.exe Till.cs Qevopay.cs) ||
    fail "Till.cs did not build"
  printf '<configuration>\n  <dllmap dll="qevopay.dll" target="libqevopay.so.1"/>\n</configuration>\n' \
    >"$examples/Till.exe.config"
  log_from=$(file_size "$log")
  (cd "$examples" && LC_ALL=C.UTF-8 LD_LIBRARY_PATH=$library \
    mono Till.exe "$base_address" 100000001 "$token" 2>/dev/null) >"$work/csharp.out" ||
    fail "Till.exe exited with an error"
  check_session Till.cs-linux "$work/csharp.out" 936 yes "$log_from" "$log" yes

  echo "== Pascal examples with Free Pascal on Linux"
  (cd "$examples" && fpc -FE. -FU. -Fl"$library" till.pas >fpc.log 2>&1) || {
    cat "$examples/fpc.log" >&2
    fail "till.pas did not build"
    return
  }
  log_from=$(file_size "$log")
  (cd "$examples" && LC_ALL=C.UTF-8 LD_LIBRARY_PATH=$library \
    ./till "$base_address" 100000001 "$token" 2>/dev/null) >"$work/pascal.out" ||
    fail "till (Pascal) exited with an error"
  check_session till.pas-linux "$work/pascal.out" 936 yes "$log_from" "$log" yes
}

main() {
  local archives=("$@")
  if [ "${#archives[@]}" -eq 0 ]; then
    archives=("$windows_dir"/dist/qevopay-*-win64.zip "$windows_dir"/dist/qevopay-*-win32.zip)
  fi
  local archive
  for archive in "${archives[@]}"; do
    [ -f "$archive" ] || {
      echo "no archive $archive: run scripts/windows.sh package first" >&2
      exit 1
    }
  done
  [ -x "$linux_build/tools/gateway-sim/qevopay-gateway" ] || {
    echo "no simulator in $linux_build: run scripts/setup.sh first" >&2
    exit 1
  }
  install_packages
  ensure_wine_locales
  token="callers-token-$$"
  start_gateway "$token"
  start_wine
  local first_guide=""
  for archive in "${archives[@]}"; do
    test_archive "$archive"
    [ -n "$first_guide" ] || first_guide=$(find "$work" -name windows-callers.md | head -1)
  done
  test_linux_and_declarations "$first_guide" "$(dirname "$first_guide")/qevopay.h"
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) of the callers' guide failed" >&2
    exit 1
  fi
  echo "every example of the callers' guide ran as the guide says"
}

main "$@"
