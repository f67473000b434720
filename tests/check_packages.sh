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
# Unpacked where the README says the program goes, beside armada2.exe, a
# package lands in a folder of its own named after it, and its text has a
# name no game uses: nothing of the package replaces a game's own file.
tgz=$(ls "$build"/packages/kolvex-installer-*-linux-x86_64.tar.gz)
python3 - "$zip" "$tgz" <<'PY' || fail "a package's entries do not all lie in a folder of its own"
import os, sys, tarfile, zipfile
bad = []
for path in sys.argv[1:]:
    top = os.path.basename(path).removesuffix('.zip').removesuffix('.tar.gz')
    if path.endswith('.zip'):
        names = zipfile.ZipFile(path).namelist()
        program = top + '/kolvex-installer.exe'
    else:
        names = [m.name for m in tarfile.open(path).getmembers() if not m.isdir()]
        program = top + '/kolvex-installer'
    for name in names:
        if not name.startswith(top + '/'):
            bad.append(f'{path}: {name} is not in {top}/')
        if os.path.basename(name).lower() == 'readme.txt':
            bad.append(f'{path}: {name} has the name of a game\'s own text')
    for want in (program, top + '/kolvex-installer-README.txt'):
        if want not in names:
            bad.append(f'{path}: no {want}')
for line in bad:
    print(line)
sys.exit(1 if bad else 0)
PY
# A distribution's install of the Linux build (GNUInstallDirs): the program
# in bin/, its text under share/doc/, and nothing else.
dest="$work/dest"
DESTDIR="$dest" cmake --install "$build/linux" --prefix /usr >/dev/null || fail "cmake --install of build/linux failed"
installed=$(cd "$dest" && find . -type f | LC_ALL=C sort)
[ "$installed" = $'./usr/bin/kolvex-installer\n./usr/share/doc/kolvex-installer/README.txt' ] ||
  fail "cmake --install --prefix /usr put: $installed"
[ -x "$dest/usr/bin/kolvex-installer" ] || fail "the installed program is not executable"
cmp -s "$dest/usr/share/doc/kolvex-installer/README.txt" docs/players-linux.txt ||
  fail "the installed README.txt is not the players' Linux text"
echo "ok: cmake --install --prefix /usr puts the program in bin/ and its text under share/doc/kolvex-installer/"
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
echo "ok: each package unpacks into a folder named after it, its text named kolvex-installer-README.txt"
echo "ok: the zip's text is CR LF; one file per release name (${#seen[@]} names); SHA256SUMS matches"
