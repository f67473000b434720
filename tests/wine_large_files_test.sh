#!/usr/bin/env bash
# Files of several gigabytes in the 32-bit exe under Wine (sizes past what
# 32 bits hold, and more than its memory): a tech tree of exactly 4 GiB that
# holds the mod is scanned to its end and found written; the mod is taken
# out of it (a cut-back), and out of a 1.1 GiB file that is its backup plus
# the block (the two compared to their ends), and out of a 1.1 GiB file
# where another mod's line follows the block, which is rewritten a chunk at
# a time. The files are sparse (zeros but for their last bytes), on a tmpfs
# of the test's own where it can mount one, so the rewrite's new file lies
# in memory, not on the machine's disk.
# Usage: wine_large_files_test.sh CONSOLE_TWIN SAMPLE_GAME
set -euo pipefail
twin=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
block=$'\r\nKolvex.odf 0           //Kolvex\r\n'
other=$'#Other mod\r\n'
place="$work/big"
mkdir -p "$place"
rewrite=yes
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=3g tmpfs "$place" 2>/dev/null; then
  KOLVEX_CLEANUPS+=("umount -l '$place'")
else
  rewrite=no  # a 1.1 GiB new file on the machine's disk: left out
  echo "note: no tmpfs of its own here; the rewrite of a 1.1 GiB file is left out"
fi
game="$place/game"
cp -r "$sample" "$game"
cp "$twin" "$game/"
run() {  # ACTION
  local status=0
  wine "$twin" "$1" "Z:$game" >"$work/out" 2>&1 </dev/null || status=$?
  tr -d '\r' <"$work/out" >"$work/log"
  [ "$status" = 0 ] || fail "$1: status $status ($(tr "\n" " " <"$work/log"))"
}
said() { grep -qx "$1" "$work/log" || fail "never said '$1': $(cat "$work/log")"; }
sparse() {  # FILE SIZE: SIZE bytes of zeros
  rm -f "$1"
  truncate -s "$2" "$1"
}

run --install
four=$((4 * 1024 * 1024 * 1024))
gib11=$((1100 * 1024 * 1024))
sparse "$game/techtree/tech1.tt" $((four - ${#block}))
printf '%s' "$block" >>"$game/techtree/tech1.tt"
[ "$(stat -c %s "$game/techtree/tech1.tt")" = "$four" ] || fail "tech1.tt is not 4 GiB"
run --install
said "Already written to tech1.tt"
echo "ok: a 4 GiB file that holds the mod is found written"

sparse "$game/Kolvex Mod Backup/fulltech.tt" "$gib11"
sparse "$game/techtree/fulltech.tt" "$gib11"
printf '%s' "$block" >>"$game/techtree/fulltech.tt"
if [ "$rewrite" = yes ]; then
  sparse "$game/sprites/weapon.spr" "$gib11"
  printf '\r\n#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n%s' "$other" >>"$game/sprites/weapon.spr"
fi
run --uninstall
said "Removed from tech1.tt"
said "Removed from fulltech.tt"
# (The block's CR LF ended the zeros' line, which stays ended.)
[ "$(stat -c %s "$game/techtree/tech1.tt")" = $((four - ${#block} + 2)) ] || fail "tech1.tt not cut back: $(stat -c %s "$game/techtree/tech1.tt")"
cmp "$game/techtree/fulltech.tt" "$game/Kolvex Mod Backup/fulltech.tt" || fail "fulltech.tt is not its backup again"
echo "ok: the mod is taken out of a 4 GiB and a 1.1 GiB file (cut back)"
if [ "$rewrite" = yes ]; then
  said "Removed from weapon.spr"
  sparse "$place/expected" "$gib11"
  printf '\r\n%s' "$other" >>"$place/expected"
  cmp "$place/expected" "$game/sprites/weapon.spr" || fail "weapon.spr rewritten wrong"
  echo "ok: and out of a 1.1 GiB file that needed a rewrite"
fi
