#!/usr/bin/env bash
# Wine gives every Unix file system under drive Z: one volume, so two files
# with the same inode number on two of them get one file id there. Here
# tech1.tt and fulltech.tt link to the first file of two fresh tmpfs mounts
# (which have the same inode number): the console twin under Wine still
# writes the block into each, and takes it out of each again.
# Usage: wine_one_volume_test.sh CONSOLE_TWIN SAMPLE_GAME
set -euo pipefail
twin=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting tmpfs needs root"
for v in a b; do
  mkdir -p "$work/vol-$v"
  mount -t tmpfs -o size=4m tmpfs "$work/vol-$v" 2>/dev/null || skip "cannot mount tmpfs here"
  KOLVEX_CLEANUPS+=("umount -l '$work/vol-$v'")
done
game=$(lay_game one-volume "$twin")
mv "$game/techtree/tech1.tt" "$work/vol-a/tech1.tt"
mv "$game/techtree/fulltech.tt" "$work/vol-b/fulltech.tt"
ln -s "$work/vol-a/tech1.tt" "$game/techtree/tech1.tt"
ln -s "$work/vol-b/fulltech.tt" "$game/techtree/fulltech.tt"
[ "$(stat -c %i "$work/vol-a/tech1.tt")" = "$(stat -c %i "$work/vol-b/fulltech.tt")" ] ||
  skip "this kernel numbers the files of two tmpfs mounts apart"

wine "$twin" --install "Z:$game" >"$work/out" 2>&1 </dev/null || fail "install: status $? ($(cat "$work/out"))"
tr -d '\r' <"$work/out" | grep -qx "Written to fulltech.tt" || fail "the install said: $(cat "$work/out")"
check_installed "$game" || fail "the install left the files wrong"
echo "ok: two files of one id under Z: each got the block"
wine "$twin" --uninstall "Z:$game" >"$work/out" 2>&1 </dev/null || fail "uninstall: status $? ($(cat "$work/out"))"
tr -d '\r' <"$work/out" | grep -qx "Removed from fulltech.tt" || fail "the uninstall said: $(cat "$work/out")"
wait_uninstalled "$game"
echo "ok: and each lost it again"
