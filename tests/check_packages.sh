#!/usr/bin/env bash
# The packages as players get them: the zip's text files have CR LF line
# ends (Notepad before Windows 10 shows LF-only text as one line), and no
# two files under build/ share a release name with different bytes (the one
# uploaded must be the one SHA256SUMS names).
# Usage: check_packages.sh [BUILD_FOLDER]
set -euo pipefail
build=${1:-build}
fail() { echo "FAIL: $*" >&2; exit 1; }
zip=$(ls "$build"/packages/kolvex-installer-*-win32.zip)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$zip" <<'PY' || fail "text files in the zip are not all CR LF"
import sys, zipfile
bad = []
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        if name.lower().endswith('.txt'):
            data = z.read(name)
            if data.count(b'\n') == 0 or data.count(b'\n') != data.count(b'\r\n'):
                bad.append(name)
for name in bad:
    print('not CR LF:', name)
sys.exit(1 if bad else 0)
PY
declare -A seen
while read -r file; do
  name=$(basename "$file")
  sum=$(sha256sum "$file" | cut -d' ' -f1)
  if [ -n "${seen[$name]:-}" ] && [ "${seen[$name]}" != "$sum" ]; then
    fail "two different files named $name under $build (one is $file)"
  fi
  seen[$name]=$sum
done < <(find "$build" -name 'kolvex-installer-*.zip' -o -name 'kolvex-installer-*.tar.gz' | grep -v _CPack_Packages)
(cd "$build/packages" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the packages"
echo "ok: the zip's text is CR LF; one file per release name (${#seen[@]} names); SHA256SUMS matches"
