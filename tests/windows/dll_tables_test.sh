#!/usr/bin/env bash
# The DLL's export table holds exactly the eight, by their plain names, and its import table
# names only Windows' own DLLs (libcurl, cJSON and the C++ runtime are linked in).
# Usage: dll_tables_test.sh OBJDUMP DLL
set -euo pipefail
objdump=$1
dll=$2
table=$("$objdump" -p "$dll")

exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next}
               on && !/^\t\[/ {on = 0}' <<<"$table" | sort | tr '\n' ' ')
expected="BarcodePay CancelPay ClosePay PayService PrePay PrepayService Query Refund "
if [ "$exports" != "$expected" ]; then
  echo "exports: '$exports', expected '$expected'" >&2
  exit 1
fi

windows_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll ole32.dll secur32.dll user32.dll ws2_32.dll "
status=0
while read -r name; do
  lower=${name,,}
  if [[ "$windows_dlls" != *" $lower "* ]]; then
    echo "imports $name, not one of Windows' own DLLs" >&2
    status=1
  fi
done < <(sed -n 's/^\tDLL Name: //p' <<<"$table")
exit $status
