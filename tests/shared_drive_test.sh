#!/usr/bin/env bash
# A drive mounted for everyone, as fstab recipes for a drive shared with
# Windows mount it: exFAT through exfat-fuse with uid=0,gid=0,umask=0000,
# every file root's and writable by all, modes fixed by the mount. The
# player installs and uninstalls there (a rewrite too); root's run is
# refused by its own rule, with advice that can work on such a mount. Needs
# root to mount; where this machine cannot, it says why and exits 77.
# Usage: shared_drive_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting a drive needs root"
command -v mount.exfat-fuse >/dev/null && command -v mkfs.exfat >/dev/null || skip "no exfat-fuse or exfatprogs"
[ -c /dev/fuse ] || skip "no /dev/fuse"
player=kolvex-player
ensure_user "$player"
reach_program "$program"

truncate -s 64M "$work/drive.img"
mkfs.exfat "$work/drive.img" >/dev/null
device=$(losetup -f --show "$work/drive.img") || skip "no loop device"
KOLVEX_CLEANUPS+=("losetup -d '$device'")
mkdir -p "$work/drive"
mount.exfat-fuse -o uid=0,gid=0,umask=0000 "$device" "$work/drive" >"$work/mount.log" 2>&1 ||
  skip "exfat-fuse could not mount: $(tail -1 "$work/mount.log")"
KOLVEX_CLEANUPS+=("umount '$work/drive' || umount -l '$work/drive'")
# (ln: such a drive keeps no links either.)
[ "$(stat -c '%U %a' "$work/drive")" = "root 777" ] || fail "the drive is $(stat -c '%U %a' "$work/drive")"

# Runs the program as USER (root: as it is); sets status, out and err.
as() {  # USER ARGUMENT...
  local user=$1
  shift
  status=0
  if [ "$user" = root ]; then
    "$program" "$@" >"$work/out" 2>"$work/err" || status=$?
  else
    runuser -u "$user" -- "$program" "$@" >"$work/out" 2>"$work/err" || status=$?
  fi
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
game="$work/drive/Armada 2"
mkdir -p "$game"
cp -r "$sample"/. "$game"/

as "$player" --install "$game"
[ "$status" = 0 ] || fail "the player's install on the shared drive: status $status ($err)"
check_installed "$game"
other_mod=$'#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n'
printf '%s' "$other_mod" >>"$game/sprites/weapon.spr"
as "$player" --uninstall "$game"
[ "$status" = 0 ] || fail "the player's uninstall (a rewrite) on the shared drive: status $status ($err)"
printf '%s' "$other_mod" | cat "$sample/sprites/weapon.spr" - | cmp - "$game/sprites/weapon.spr" ||
  fail "the uninstall left weapon.spr wrong"
for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr; do
  cmp "$game/$f" "$sample/$f" || fail "the uninstall left $f wrong"
done
echo "ok: the player installs and uninstalls on a drive that keeps no modes"

before=$(find "$game" -type f -exec sha256sum {} + | sort)
as root --install "$game"
[ "$status" = 1 ] || fail "root's install on a drive every user may change: status $status ($err)"
[[ $err == "Error 70: Permission denied: $work/drive ("*"every user may write in it"*"its uid= and umask= mount options"*"without sudo"* ]] ||
  fail "root's refusal gives no advice that can work there: $err"
[ "$(find "$game" -type f -exec sha256sum {} + | sort)" = "$before" ] || fail "root's refused run changed a file"
echo "ok: root's run there is refused, with advice that can work on such a mount"
