#!/usr/bin/env bash
# The Linux program starts on glibc 2.34 and newer (Ubuntu 22.04 and its
# kin): no versioned symbol it asks of the system is newer, and it needs no
# shared library beyond glibc's (its loader included), libgcc's and the X
# libraries'.
# Usage: check_linux_program.sh PROGRAM
set -euo pipefail
program=$1
floor=2.34
newest=$(objdump -T "$program" | grep -oE '\(GLIBC_[0-9.]+\)' | tr -d '()' | sed 's/GLIBC_//' | sort -uV | tail -1)
[ -n "$newest" ] || { echo "FAIL: no GLIBC symbol versions found in $program" >&2; exit 1; }
above=$(objdump -T "$program" | awk -v floor="$floor" '
  match($0, /\(GLIBC_[0-9.]+\)/) {
    v = substr($0, RSTART + 7, RLENGTH - 8); n = split(v, p, "."); split(floor, f, ".")
    if (p[1] + 0 > f[1] + 0 || (p[1] + 0 == f[1] + 0 && p[2] + 0 > f[2] + 0)) print $NF " (GLIBC_" v ")"
  }')
if [ -n "$above" ]; then
  echo "FAIL: needs glibc newer than $floor for: $(tr '\n' ' ' <<<"$above")" >&2
  exit 1
fi
libs=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
while read -r lib; do
  case $lib in
    libc.so.* | libm.so.* | ld-linux*.so.* | libgcc_s.so.* | libX*.so.* | libfontconfig.so.* | libfreetype.so.*) ;;
    *) echo "FAIL: needs $lib, which not every desktop has" >&2; exit 1 ;;
  esac
done <<<"$libs"
echo "ok: newest glibc symbol version $newest (floor $floor); needs $(tr '\n' ' ' <<<"$libs")"
