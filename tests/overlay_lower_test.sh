#!/usr/bin/env bash
# A game that lies in the lower layer of an overlay (overlayfs), as in a
# container image: the program's first open for writing copies a file up,
# which gives it another identity and splits a hard link of the lower
# layer. Each case lays a game in the lower layer, mounts the overlay, then
# installs and uninstalls through it.
# Usage: overlay_lower_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting an overlay needs root"
block_tt=$'\r\nKolvex.odf 0           //Kolvex\r\n'

# Lays the sample game in a new lower layer, lets LINKS link its tech trees
# ("hard", "symbolic" or "none"), mounts it; sets game to its path (in this
# shell, so that the unmount is registered here).
mount_game() {  # NAME LINKS
  local place="$work/$1"
  mkdir -p "$place/lower/game" "$place/upper" "$place/work" "$place/mnt"
  cp -r "$sample"/. "$place/lower/game/"
  case $2 in
    hard) ln -f "$place/lower/game/techtree/tech1.tt" "$place/lower/game/techtree/fulltech.tt" ;;
    symbolic) ln -sf tech1.tt "$place/lower/game/techtree/fulltech.tt" ;;
  esac
  mount -t overlay overlay -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" "$place/mnt" \
    2>"$work/mount.log" || skip "cannot mount an overlay here: $(cat "$work/mount.log")"
  KOLVEX_CLEANUPS+=("umount -l '$place/mnt'")
  game="$place/mnt/game"
}

run() {  # ACTION GAME
  "$program" "$1" "$2" >"$work/out" 2>&1 </dev/null || fail "$1 on $2: status $? ($(cat "$work/out"))"
}

for links in none hard symbolic; do
  mount_game "lower-$links" "$links"
  tech1=$(cat "$sample/techtree/tech1.tt"; echo x)
  tech1=${tech1%x}
  run --install "$game"
  grep -q "Already written" "$work/out" && [ "$links" != symbolic ] && fail "$links: $(cat "$work/out")"
  printf '%s%s' "$tech1" "$block_tt" | cmp - "$game/techtree/tech1.tt" || fail "$links: tech1.tt after the install"
  case $links in
    none) printf '%s' "$block_tt" | cat "$sample/techtree/fulltech.tt" - | cmp - "$game/techtree/fulltech.tt" ;;
    *) printf '%s%s' "$tech1" "$block_tt" | cmp - "$game/techtree/fulltech.tt" ;;
  esac || fail "$links: fulltech.tt after the install"
  run --uninstall "$game"
  cmp "$sample/techtree/tech1.tt" "$game/techtree/tech1.tt" || fail "$links: tech1.tt after the uninstall"
  case $links in
    none) cmp "$sample/techtree/fulltech.tt" "$game/techtree/fulltech.tt" ;;
    *) cmp "$sample/techtree/tech1.tt" "$game/techtree/fulltech.tt" ;;
  esac || fail "$links: fulltech.tt after the uninstall"
  for f in sprites/gui_global.spr sprites/weapon.spr; do
    cmp "$sample/$f" "$game/$f" || fail "$links: $f after the uninstall"
  done
  echo "ok: a game in an overlay's lower layer, tech trees linked: $links"
done
