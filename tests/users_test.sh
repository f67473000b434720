#!/usr/bin/env bash
# The Linux program run by a player's own user and by root, on files and
# folders owned by the one or the other: users made for the test (useradd),
# the program started with runuser, so that the kernel checks every right.
# Needs root; says so and skips otherwise.
# Usage: users_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making users and running as them needs root"
  exit 0
fi
player=kolvex-player other=kolvex-other
# (Other tests make the player too, maybe at this moment: useradd then
# fails, or finds the user database locked, and the user is there soon.)
for user in "$player" "$other"; do
  for _ in $(seq 50); do
    id "$user" >/dev/null 2>&1 && break
    useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null || sleep 0.2
  done
  id "$user" >/dev/null || fail "no user $user could be made"
done
chmod 755 "$work"
targets=(techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr)
other_mod=$'#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n'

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
# A game folder that USER owns, every file and folder in it.
owned_game() {  # NAME USER
  local game
  game=$(lay_game "$1" "$program")
  chown -R "$2:" "$game"
  echo "$game"
}
snapshot() { for f in "${targets[@]}"; do sha256sum "$1/$f"; done; }
# Installed, with another mod's sprite after ours, so that the uninstall
# must rewrite weapon.spr (a cut-back would not do).
installed_with_other_mod() {  # GAME USER
  as "$2" --install "$1"
  [ "$status" = 0 ] || fail "the install as $2: status $status ($err)"
  printf '%s' "$other_mod" >>"$1/sprites/weapon.spr"
}

# 1. An uninstall that must rewrite a file in a folder it cannot write
# stops before any file changes, naming the folder.
game=$(owned_game no-write-folder "$player")
installed_with_other_mod "$game" "$player"
chmod a-w "$game/sprites"
before=$(snapshot "$game")
as "$player" --uninstall "$game"
[ "$status" = 1 ] || fail "an uninstall in a folder without write access: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/sprites "* ]] || fail "the error does not name the folder: $err"
[ "$out" = "Armada2.exe is present in program folder" ] || fail "an uninstall that stops said: $out"
[ "$(snapshot "$game")" = "$before" ] || fail "a file changed before the uninstall stopped"
chmod u+w "$game/sprites"
as "$player" --uninstall "$game"
[ "$status" = 0 ] || fail "the uninstall with the folder writable again: status $status ($err)"
printf '%s' "$other_mod" | cat "$sample/sprites/weapon.spr" - | cmp - "$game/sprites/weapon.spr"
echo "ok: an uninstall in a folder without write access stops before any change, naming the folder"

# 2. Root's uninstall keeps the player's owner, group and mode on the file
# it rewrites, and the player's next install works.
game=$(owned_game root-over-player "$player")
chmod 640 "$game/sprites/weapon.spr"
chgrp "$other" "$game/sprites/weapon.spr"
installed_with_other_mod "$game" "$player"
as root --uninstall "$game"
[ "$status" = 0 ] || fail "root's uninstall: status $status ($err)"
[ "$(stat -c '%U:%G %a' "$game/sprites/weapon.spr")" = "$player:$other 640" ] ||
  fail "root's rewrite left weapon.spr as $(stat -c '%U:%G %a' "$game/sprites/weapon.spr")"
as "$player" --install "$game"
[ "$status" = 0 ] || fail "the player's install after root's uninstall: status $status ($err)"
echo "ok: root's rewrite keeps the player's owner, group and mode"

# 3. A file another user owns, writable by all: a rewrite by the player
# would take it from its owner. The run stops before any change and says why.
game=$(owned_game others-file "$player")
installed_with_other_mod "$game" "$player"
chown "$other:" "$game/sprites/weapon.spr"
chmod 666 "$game/sprites/weapon.spr"
before=$(snapshot "$game")
as "$player" --uninstall "$game"
[ "$status" = 1 ] || fail "a rewrite of another user's file: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/sprites/weapon.spr ("*"belongs to"* ]] ||
  fail "the error does not say why: $err"
[ "$(snapshot "$game")" = "$before" ] || fail "a file changed before the uninstall stopped"
[ "$(stat -c %U "$game/sprites/weapon.spr")" = "$other" ] || fail "weapon.spr changed owner"
[ -z "$(find "$game" -name '~Kolvex partial copy*')" ] || fail "a temporary file was left"
echo "ok: a rewrite that cannot keep the owner stops before any change and says so"
