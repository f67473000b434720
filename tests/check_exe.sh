#!/usr/bin/env bash
# Reads the built Windows exe: its machine (i386 for the exe players get),
# Windows 7 (6.1) as the stated floor, no time stamp, imports only from DLLs
# that Windows loads from its system folder and only functions Windows 7
# has, the ASLR and DEP flags (and large-address-aware or high-entropy
# addresses), one manifest with every entry the program relies on, its icon
# and its version resource. Prints the stripped sizes of the exe and, when built, of
# the Linux program.
# Usage: check_exe.sh EXE OBJDUMP STRIP VERSION ALLOWED_IMPORTS [LINUX_PROGRAM]
set -euo pipefail
exe=$1 objdump=$2 strip=$3 version=$4 allowed_imports=$5 linux_program=${6:-}
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

headers=$("$objdump" -p "$exe")
format=$(sed -n 's/.*file format //p' <<<"$headers" | head -1)
echo "format $format"
case $format in
  pei-i386) wide_flag="large address aware" ;;
  pei-x86-64) wide_flag="HIGH_ENTROPY_VA" ;;
  *) fail "unexpected format $format" ;;
esac

for field in MajorOSystemVersion:6 MinorOSystemVersion:1 MajorSubsystemVersion:6 MinorSubsystemVersion:1; do
  got=$(awk -v f="${field%%:*}" '$1 == f {print $2}' <<<"$headers")
  [ "$got" = "${field##*:}" ] || fail "${field%%:*} is $got, want ${field##*:} (Windows 7)"
done
grep -q 'Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970' <<<"$headers" || fail "the PE header carries a time stamp"

# msvcrt.dll is one of the KnownDLLs: Windows maps it from System32 only.
allowed='^(kernel32|user32|gdi32|comctl32|msvcrt)\.dll$'
while read -r dll; do
  echo "imports $dll"
  grep -Eqi "$allowed" <<<"$dll" || fail "imports $dll, which is not a system DLL"
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
imports=$(awk '/DLL Name:/ {dll = tolower($3)} /^\t[0-9a-f]+\t *[0-9]+  [A-Za-z_]/ {print dll, $3}' <<<"$headers" | sort)
[ -n "$imports" ] || fail "no imported functions found"
unknown=$(comm -23 <(echo "$imports") <(grep -v '^#' "$allowed_imports" | sort))
[ -z "$unknown" ] || fail "imports not confirmed on Windows 7: $(tr '\n' ' ' <<<"$unknown")"
echo "imports $(wc -l <<<"$imports") functions, all on Windows 7"

for flag in DYNAMIC_BASE NX_COMPAT "$wide_flag"; do
  grep -qw -- "$flag" <<<"$headers" || fail "missing the $flag flag"
done

# What real Windows checks of the manifest when it starts an exe, and Wine
# does not (a mistake here means "the side-by-side configuration is
# incorrect" and no start at all, on every player's machine):
#   - the manifest is well-formed XML;
#   - the application's assemblyIdentity names the exe's own architecture
#     (x86 for i386, amd64 for x86-64): Windows resolves the "*" of the
#     Common Controls dependency from it;
#   - its version is four numbers, each at most 65535;
#   - one trustInfo with one requestedExecutionLevel;
#   - it is resource 1 of type RT_MANIFEST (24), the one an exe's loader reads.
# Also: the PE header's subsystem version is at most the system's (checked
# above), and every imported function exists in the system's DLLs (below).
[ "$(grep -a -c '<assembly ' "$exe")" = 1 ] || fail "there should be exactly one manifest"
manifest=$(mktemp)
python3 - "$exe" "$manifest" <<'PY'
import re, sys
data = open(sys.argv[1], 'rb').read()
found = re.search(rb'<\?xml.*?</assembly>', data, re.S)
open(sys.argv[2], 'wb').write(found.group(0) if found else b'')
PY
if ! xmllint --noout "$manifest" 2>"$manifest.err"; then
  fail "the manifest is not well-formed XML: $(head -3 "$manifest.err")"
else
  xpath() { xmllint --xpath "$1" "$manifest" 2>/dev/null || true; }
  arch=$(xpath "string(/*[local-name()='assembly']/*[local-name()='assemblyIdentity']/@processorArchitecture)")
  case $format in
    pei-i386) want_arch=x86 ;;
    pei-x86-64) want_arch=amd64 ;;
    *) want_arch=unknown ;;
  esac
  [ "$arch" = "$want_arch" ] || fail "the manifest says processorArchitecture=\"$arch\" for a $format exe (want $want_arch)"
  identity_version=$(xpath "string(/*[local-name()='assembly']/*[local-name()='assemblyIdentity']/@version)")
  [[ $identity_version =~ ^[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}$ ]] || fail "manifest version '$identity_version' is not four numbers"
  for part in ${identity_version//./ }; do [ "$part" -le 65535 ] || fail "manifest version part $part is over 65535"; done
  [ "$(xpath "count(//*[local-name()='trustInfo'])")" = 1 ] || fail "the manifest needs exactly one trustInfo"
  [ "$(xpath "count(//*[local-name()='requestedExecutionLevel'])")" = 1 ] || fail "the manifest needs exactly one requestedExecutionLevel"
  # Never elevated at the start, by a double click or a script alike: the
  # window offers it where it helps.
  level=$(xpath "string(//*[local-name()='requestedExecutionLevel']/@level)")
  [ "$level" = asInvoker ] || fail "the manifest asks for the execution level '$level' (want asInvoker)"
  echo "manifest: $arch, version $identity_version"
fi
rm -f "$manifest" "$manifest.err"
sed -n '/The .rsrc Resource Directory/,/^ *Resources start/p' <<<"$headers" |
  awk '/Type Table/ {depth = 0} /^[0-9a-f]+   Entry: ID: 0x000018/ {type = 1; next} /^[0-9a-f]+   Entry:/ {type = 0}
       type && /^[0-9a-f]+     Entry: ID: 0x000001,/ {found = 1} END {exit !found}' ||
  fail "the manifest is not resource 1 of type RT_MANIFEST (24)"
# The program's own icon: icon images (RT_ICON, 3) and their group
# (RT_GROUP_ICON, 14), which Explorer and the window show.
for type in 0x000003 0x00000e; do
  sed -n '/The .rsrc Resource Directory/,/^ *Resources start/p' <<<"$headers" | grep -q "^[0-9a-f]*   Entry: ID: $type," ||
    fail "no icon resource of type $type: the exe would show the generic icon"
done
for want in \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>' \
  '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' \
  '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -a -q -F -- "$want" "$exe" || fail "manifest lacks: $want"
done

texts=$(strings -el "$exe")
for want in "Kolvex Mod Installer" "$version" "kolvex-installer.exe"; do
  grep -q -F -- "$want" <<<"$texts" || fail "version resource lacks: $want"
done

# The sizes players download: the binaries as the packages carry them.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$strip" -o "$tmp/exe" "$exe"
size=$(stat -c %s "$tmp/exe")
echo "size of the stripped exe: $size bytes"
if [ "$format" = pei-i386 ] && [ "$size" -gt $((420 * 1024)) ]; then fail "the 32-bit exe is over 420 KB"; fi
if [ -n "$linux_program" ] && [ -f "$linux_program" ]; then
  strip -o "$tmp/linux" "$linux_program"
  echo "size of the stripped Linux program: $(stat -c %s "$tmp/linux") bytes"
fi
[ "$failed" = 0 ] && echo "ok: $format exe: Windows 7 floor, imports, flags, manifest and version of $(basename "$exe")"
exit "$failed"
