#!/usr/bin/env bash
# Reads the built Windows exe: it must import only DLLs that Windows loads
# from its system folder, carry the ASLR and DEP flags, one manifest with
# every entry the program relies on, and its version resource.
# Usage: check_exe.sh EXE OBJDUMP VERSION
set -euo pipefail
exe=$1 objdump=$2 version=$3
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

headers=$("$objdump" -p "$exe")
# msvcrt.dll is one of the KnownDLLs: Windows maps it from System32 only.
allowed='^(kernel32|user32|gdi32|comctl32|msvcrt)\.dll$'
while read -r dll; do
  echo "imports $dll"
  grep -Eqi "$allowed" <<<"$dll" || fail "imports $dll, which is not a system DLL"
done < <(echo "$headers" | sed -n 's/^\s*DLL Name: //p')
for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
  grep -qw "$flag" <<<"$headers" || fail "missing the $flag flag"
done

[ "$(grep -a -c '<assembly ' "$exe")" = 1 ] || fail "there should be exactly one manifest"
for want in \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>' \
  '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  '<requestedExecutionLevel level="highestAvailable" uiAccess="false"/>' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' \
  '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -a -q -F -- "$want" "$exe" || fail "manifest lacks: $want"
done

texts=$(strings -el "$exe")
for want in "Kolvex Mod Installer" "$version" "kolvex-installer.exe"; do
  grep -q -F -- "$want" <<<"$texts" || fail "version resource lacks: $want"
done
[ "$failed" = 0 ] && echo "ok: imports, flags, manifest and version of $(basename "$exe")"
exit "$failed"
