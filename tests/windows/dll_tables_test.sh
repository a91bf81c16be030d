#!/usr/bin/env bash
# The DLL's export table holds exactly the eight, by their plain names, its import table
# names only Windows' own DLLs (libcurl, cJSON and the C++ runtime are linked in), and its
# symbol table holds no destructor of a static object of the library's own (GCC's __tcf_N,
# registered with atexit): the DLL runs those on the way out of a process whose other threads
# were ended inside calls, and one that frees memory can wait for good on a heap lock that a
# dead thread held. The library keeps such objects in NoDestructor.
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

symbols=$("$objdump" -t "$dll")
if ! grep -q '(ty   20)' <<<"$symbols"; then
  echo "no function symbols in $dll: the destructors cannot be checked" >&2
  exit 1
fi
# The C++ runtime's own (its error categories') are empty functions in sections of their own,
# named .text$__tcf_N; only functions of that name are the library's.
while read -r name; do
  echo "$name: a static object with a destructor, run at process exit" >&2
  status=1
done < <(awk '/\(ty   20\)/ && $NF ~ /^_?__tcf_[0-9]+$/ {print $NF}' <<<"$symbols")
exit $status
