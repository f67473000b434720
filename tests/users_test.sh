#!/usr/bin/env bash
# The Linux program run by a player's own user and by root, on files and
# folders owned by the one or the other: users made for the test (useradd),
# the program started with runuser, so that the kernel checks every right.
# Needs root; says so and skips otherwise.
# Usage: users_test.sh PROGRAM SAMPLE_GAME [SYSCALL_FAULT]
#   SYSCALL_FAULT: tests/support/syscall_fault, which makes the system lie
set -euo pipefail
program=$1 sample=$2 syscall_fault=${3:-}
source "$(dirname "$0")/e2e_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: making users and running as them needs root"
  exit 0
fi
player=kolvex-player other=kolvex-other games=kolvex-games
for user in "$player" "$other"; do ensure_user "$user"; done
# A group that shared game folders are given, with both as members.
for _ in $(seq 50); do
  getent group "$games" >/dev/null && break
  groupadd --system "$games" 2>/dev/null || sleep 0.2
done
for user in "$player" "$other"; do
  for _ in $(seq 50); do
    id -nG "$user" | tr ' ' '\n' | grep -qx "$games" && break
    usermod -aG "$games" "$user" 2>/dev/null || sleep 0.2
  done
  id -nG "$user" | tr ' ' '\n' | grep -qx "$games" || fail "$user could not join $games"
done
# Every user runs a copy in this test's own folder, never the checkout's.
reach_program "$program"
# The seccomp helper too, for the player's runs with a call refused.
if [ -n "$syscall_fault" ]; then
  cp "$syscall_fault" "$work/bin/"
  syscall_fault="$work/bin/$(basename "$syscall_fault")"
  chmod 755 "$syscall_fault"
fi
targets=(techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr)
other_mod=$'#Plasma\r\nPlasma      plasbeam    0   0   128 32\r\n'

# Runs the program as USER (root: as it is); sets status, out and err.
as() {  # USER ARGUMENT...
  local user=$1
  shift
  status=0
  if [ "$user" = root ]; then
    # With root's group among its supplementary ones, as a login shell may
    # have it: a run that kept it would reach files of that group.
    setpriv --groups 0 -- "$program" "$@" >"$work/out" 2>"$work/err" || status=$?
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

# 2. Root's uninstall keeps the player's owner, group (one of the player's
# groups) and mode on the file it rewrites, and the player's next install
# works. A group that is not the player's the player's rights cannot keep:
# root's run stops before any change, saying so.
game=$(owned_game root-over-player "$player")
chmod 640 "$game/sprites/weapon.spr"
chgrp "$games" "$game/sprites/weapon.spr"
installed_with_other_mod "$game" "$player"
as root --uninstall "$game"
[ "$status" = 0 ] || fail "root's uninstall: status $status ($err)"
[ "$(stat -c '%U:%G %a' "$game/sprites/weapon.spr")" = "$player:$games 640" ] ||
  fail "root's rewrite left weapon.spr as $(stat -c '%U:%G %a' "$game/sprites/weapon.spr")"
as "$player" --install "$game"
[ "$status" = 0 ] || fail "the player's install after root's uninstall: status $status ($err)"
printf '%s' "$other_mod" >>"$game/sprites/weapon.spr"
chgrp "$other" "$game/sprites/weapon.spr"
before=$(snapshot "$game")
as root --uninstall "$game"
[ "$status" = 1 ] || fail "root's uninstall of a file in a group not the player's: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/sprites/weapon.spr ("*"would not keep"*"the installer runs as root with the rights of $player"*"nothing was changed)" ]] ||
  fail "root's uninstall of a file in a group not the player's: the error does not say why: $err"
# Whose rights the run had follow the words on the owner at once: the file's
# owner is the player's, which a word on whose it is would only repeat.
[[ $err == *"run the installer as its owner; the installer runs as root with the rights of $player"* ]] ||
  fail "root's uninstall of a file in a group not the player's: more than whose rights the run had: $err"
[ "$(snapshot "$game")" = "$before" ] || fail "a file changed before root's uninstall stopped"
[ "$(stat -c '%U:%G' "$game/sprites/weapon.spr")" = "$player:$other" ] || fail "weapon.spr changed owner"
echo "ok: root's rewrite keeps the player's owner, group and mode, as far as the player may"

# 3. A file another user owns, writable by all: a rewrite by the player
# would take it from its owner. The run stops before any change and says why.
# The player's game, installed, its weapon.spr another user's file that all
# may write, which the uninstall must rewrite; sets game and before.
others_weapon_game() {  # NAME
  game=$(owned_game "$1" "$player")
  installed_with_other_mod "$game" "$player"
  chown "$other:" "$game/sprites/weapon.spr"
  chmod 666 "$game/sprites/weapon.spr"
  before=$(snapshot "$game")
}
others_weapon_game others-file
as "$player" --uninstall "$game"
[ "$status" = 1 ] || fail "a rewrite of another user's file: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/sprites/weapon.spr ("*"belongs to"* ]] ||
  fail "the error does not say why: $err"
[ "$(snapshot "$game")" = "$before" ] || fail "a file changed before the uninstall stopped"
[ "$(stat -c %U "$game/sprites/weapon.spr")" = "$other" ] || fail "weapon.spr changed owner"
[ -z "$(find "$game" -name '~Kolvex partial copy*')" ] || fail "a temporary file was left"
echo "ok: a rewrite that cannot keep the owner stops before any change and says so"

# Root's runs (a player's sudo) change and read only what the game folder's
# owner could: on another user's game folder the run takes that user's
# rights before it touches anything; on root's own, it refuses a folder that
# another user could change. Root's own files, which no player may change:
rootfiles="$work/root-files"
mkdir -p "$rootfiles"
secret_bytes=$'root only: do not change\r\n'
printf '%s' "$secret_bytes" >"$rootfiles/secret.tt"
chmod 600 "$rootfiles/secret.tt"
# One that root's group may write, and one that the games group may.
printf '%s' "$secret_bytes" >"$rootfiles/roots-group.tt"
chown "$other:root" "$rootfiles/roots-group.tt"
chmod 660 "$rootfiles/roots-group.tt"
cp "$sample/techtree/tech1.tt" "$rootfiles/games-group.tt"
chown "root:$games" "$rootfiles/games-group.tt"
chmod 660 "$rootfiles/games-group.tt"
mkdir -p "$rootfiles/folder"
secrets() { sha256sum "$rootfiles/secret.tt" "$rootfiles/roots-group.tt"; ls -A "$rootfiles/folder"; }
secrets_before=$(secrets)
untouched_secrets() {  # WHAT
  [ "$(secrets)" = "$secrets_before" ] || fail "$1: a root-only file or folder changed"
  ! grep -rqF "root only" "$work"/*/"Kolvex Mod Backup" 2>/dev/null ||
    fail "$1: a root-only file was copied into a backup folder"
}
# A link in GAME that USER made, at NAME, to TARGET.
users_link() {  # GAME NAME TARGET USER
  rm -f "$1/$2"
  ln -s "$3" "$1/$2"
  chown -h "$4:" "$1/$2"
}

# 4. The player's link to a file only root may read and write, or to a
# folder only root may write: root's run has the player's rights, and stops
# before any change, naming the file, whose it is and whose rights it had.
# (root-group.tt: a run that kept root's group would reach it.)
# (An uninstall writes nothing into the backup folder: it just finds no backups there.)
# (Each case in a folder of its own, numbered here: a $RANDOM inside the
# command substitution is drawn in a subshell, which bash seeds anew from
# the clock and its pid, and two cases may draw the same name.)
links=0
while read -r name target actions; do
  target=$rootfiles/$target
  for action in --install --uninstall; do
    links=$((links + 1))
    game=$(owned_game "links-$links" "$player")
    users_link "$game" "${name//+/ }" "$target" "$player"
    before=$(snapshot "$game")
    as root "$action" "$game"
    if [[ " $actions " != *" $action "* ]]; then
      [ "$status" = 0 ] || fail "root's $action with $name linked to $target: status $status ($err)"
      untouched_secrets "root's $action with $name linked to $target"
      continue
    fi
    [ "$status" = 1 ] || fail "root's $action with $name linked to $target: status $status ($err)"
    [[ $err == "Error 70: Permission denied: $game/"*"the installer runs as root with the rights of $player, who owns the game folder"* ]] ||
      fail "root's $action with $name linked to $target: the error does not say whose rights it had: $err"
    [[ $err == *"nothing was changed)" ]] || fail "root's $action: the error does not say that nothing changed: $err"
    [ "$(snapshot "$game")" = "$before" ] || fail "root's $action with $name linked to $target changed a file"
    untouched_secrets "root's $action with $name linked to $target"
  done
done <<'CASES'
techtree/tech1.tt secret.tt --install --uninstall
techtree/tech1.tt roots-group.tt --install --uninstall
Kolvex+Mod+Backup folder --install
armada2.exe secret.tt --install --uninstall
CASES
[[ $err == *"it belongs to root"* ]] || fail "the error does not say whose the file is: $err"
echo "ok: root's run on the player's game has the player's rights, and stops at a root-only file or folder"

# 5. What root's run makes in the player's folder is the player's, who can
# remove or refresh it; root's uninstall leaves every owner as it was. The
# player's links to the player's own files elsewhere work too, and the
# player's groups are the run's (games-group.tt is theirs to write).
game=$(owned_game players-links "$player")
mkdir -p "$work/players-mods"
mv "$game/sprites/weapon.spr" "$work/players-mods/weapon.spr"
chown -R "$player:" "$work/players-mods"
users_link "$game" sprites/weapon.spr "$work/players-mods/weapon.spr" "$player"
users_link "$game" techtree/tech1.tt "$rootfiles/games-group.tt" "$player"
as root --install "$game"
[ "$status" = 0 ] || fail "root's install on the player's game: status $status ($err)"
strays=$(find "$game" "$work/players-mods" ! -user "$player")
[ -z "$strays" ] || fail "root's install left files that are not the player's: $strays"
[ "$(stat -c %U:%G "$rootfiles/games-group.tt")" = "root:$games" ] || fail "games-group.tt changed owner"
printf '%s' "$other_mod" >>"$work/players-mods/weapon.spr"
as root --uninstall "$game"
[ "$status" = 0 ] || fail "root's uninstall on the player's game: status $status ($err)"
[ -L "$game/sprites/weapon.spr" ] || fail "the uninstall replaced the player's link"
strays=$(find "$game" "$work/players-mods" ! -user "$player")
[ -z "$strays" ] || fail "root's uninstall left files that are not the player's: $strays"
cmp "$rootfiles/games-group.tt" "$sample/techtree/tech1.tt" || fail "games-group.tt is not as it was"
runuser -u "$player" -- rm -r "$game/Kolvex Mod Backup" || fail "the player cannot remove the backups"
echo "ok: what root's run makes in the player's folder is the player's, and the player's links work"

# 6. The player swaps tech1.tt between a file and a link to a root-only
# file while root installs and uninstalls: the root-only file never changes.
game=$(owned_game swapped "$player")
cat >"$work/swap.sh" <<'SWAP'
cd "$1/techtree" || exit 1
cp tech1.tt real.tt
for _ in $(seq 20000); do
  [ -e "$3" ] && exit 0
  ln -sfn "$2" next.tt && mv -T next.tt tech1.tt
  cp real.tt next.tt && mv -T next.tt tech1.tt
done
SWAP
chmod 755 "$work/swap.sh"
rm -f "$work/stop-swapping"
runuser -u "$player" -- bash "$work/swap.sh" "$game" "$rootfiles/secret.tt" "$work/stop-swapping" </dev/null >/dev/null 2>&1 &
swapper=$!
end_with_script "$swapper"
for round in $(seq 10); do
  as root --install "$game"
  as root --uninstall "$game"
done
touch "$work/stop-swapping"
wait "$swapper" || true
untouched_secrets "root's runs while the player swapped tech1.tt"
echo "ok: names swapped during root's runs reach no root-only file"

# 7. Root's own game folder that others can change, or with a folder the
# run works in that they can: refused before any change, naming the folder,
# who else can write it and what to do. Root's own links to root's own
# files elsewhere work.
root_game() {  # NAME
  local game
  game=$(lay_game "$1" "$program")
  chown -R root:root "$game"
  echo "$game"
}
mkdir -p "$work/roots-mods" "$work/players-home"
chown "$player:" "$work/players-home"
#    what another user can change           the folder the error names
while read -r kind named; do
  case $kind in
    shared-game) game=$(root_game "$kind"); chgrp "$games" "$game"; chmod 2775 "$game"
      users_link "$game" techtree/tech1.tt "$rootfiles/secret.tt" "$other" ;;
    group-techtree) game=$(root_game "$kind"); chgrp "$games" "$game/techtree"; chmod 775 "$game/techtree" ;;
    open-sprites) game=$(root_game "$kind"); chmod 777 "$game/sprites" ;;
    sticky-sprites) game=$(root_game "$kind"); chmod 1777 "$game/sprites" ;;
    players-backups) game=$(root_game "$kind"); mkdir "$game/Kolvex Mod Backup"; chown "$player:" "$game/Kolvex Mod Backup" ;;
    link-into-players) game=$(root_game "$kind"); mkdir -p "$work/players-home/mods"; chown "$player:" "$work/players-home/mods"
      mv "$game/sprites/weapon.spr" "$work/players-home/mods/"; ln -s "$work/players-home/mods/weapon.spr" "$game/sprites/weapon.spr" ;;
    in-players-home) mkdir -p "$work/players-home/game"; game="$work/players-home/game"
      cp -r "$sample"/. "$game"/; chown -R root:root "$game" ;;
  esac
  named=${named//GAME/$game}
  named=${named//WORK/$work}
  before=$(snapshot "$game")
  for action in --install --uninstall; do
    as root "$action" "$game"
    [ "$status" = 1 ] || fail "root's $action on a game with $kind: status $status ($err)"
    [[ $err == "Error 70: Permission denied: $named ("*"the installer runs as root"*"chmod go-w"*"without sudo"*"nothing was changed)" ]] ||
      fail "root's $action on a game with $kind: the error does not name $named and what to do: $err"
    [ "$out" = "Armada2.exe is present in program folder" ] || fail "root's $action on a game with $kind said: $out"
    [ "$(snapshot "$game")" = "$before" ] || fail "root's $action on a game with $kind changed a file"
    [ -e "$game/Kolvex Mod Backup" ] && [ "$kind" != players-backups ] && fail "root's $action on a game with $kind made backups"
  done
  untouched_secrets "root's runs on a game with $kind"
done <<'CASES'
shared-game GAME
group-techtree GAME/techtree
open-sprites GAME/sprites
sticky-sprites GAME/sprites
players-backups GAME/Kolvex Mod Backup
link-into-players WORK/players-home
in-players-home WORK/players-home
CASES
[[ $err == *"it belongs to $player"* ]] || fail "the error does not say whose the folder is: $err"
game=$(root_game shared-game-mended)
chgrp "$games" "$game"
chmod 2775 "$game"
as root --install "$game"
[[ $err == *"the group $games may write in it"* ]] || fail "the error does not say who else may write: $err"
chmod g-w "$game"
mv "$game/sprites/weapon.spr" "$work/roots-mods/weapon.spr"
ln -s "$work/roots-mods/weapon.spr" "$game/sprites/weapon.spr"
as root --install "$game"
[ "$status" = 0 ] || fail "root's install on root's own game with a link to root's own file: status $status ($err)"
printf '%s' "$other_mod" >>"$work/roots-mods/weapon.spr"
as root --uninstall "$game"
[ "$status" = 0 ] || fail "root's uninstall on root's own game: status $status ($err)"
[ -L "$game/sprites/weapon.spr" ] || fail "root's uninstall replaced root's link"
echo "ok: root's run refuses a folder that another user can change, and works on root's own"

# 7b. Root's umask (000, 002) makes no backup folder more open than the game
# folder it stands in: root's next runs, install and uninstall, are not
# refused by root's own rule, and no other user may replace root's backups.
for mask in 000 002; do
  game=$(root_game "umask-$mask")
  saved=$(umask)
  umask "$mask"
  as root --install "$game"
  umask "$saved"
  [ "$status" = 0 ] || fail "root's install with umask $mask: status $status ($err)"
  [ "$(stat -c %a "$game/Kolvex Mod Backup")" = "$(stat -c %a "$game")" ] ||
    fail "with umask $mask the backup folder is $(stat -c %a "$game/Kolvex Mod Backup"), the game folder $(stat -c %a "$game")"
  for action in --uninstall --install; do
    as root "$action" "$game"
    [ "$status" = 0 ] || fail "root's $action after an install with umask $mask: status $status ($err)"
  done
done
echo "ok: with root's umask 000 or 002 the backup folder is no more open than the game folder"

# 8. The rights are taken before the run looks at anything in the game but
# its folder: groups first, then the group, then the user (strace).
game=$(owned_game traced "$player")
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -s 4096 -o "$work/rights.trace" \
  -e trace=setgroups,setgroups32,setresgid,setresuid,setgid,setuid,openat,open,stat,lstat,newfstatat,statx,readlink,mkdir \
  "$program" --install "$game" >/dev/null 2>&1 || fail "the traced install failed"
order=$(grep -nE '^[0-9]+ +(setgroups|setresgid|setresuid)' "$work/rights.trace" | sed -E 's/^([0-9]+):[0-9]+ +([a-z]+).*/\1 \2/')
[ "$(echo "$order" | awk '{print $2}' | tr '\n' ' ')" = "setgroups setresgid setresuid " ] ||
  fail "the rights were not taken groups first, then the group, then the user: $order"
taken=$(echo "$order" | awk '$2 == "setresuid" {print $1}')
early=$(head -n "$taken" "$work/rights.trace" | grep -F "\"$game" | grep -vF "\"$game\"" || true)
[ -z "$early" ] || fail "the run looked into the game before it took the player's rights: $early"
grep -qE '^[0-9]+ +setresuid\([0-9]+, [0-9]+, [0-9]+\) += 0' "$work/rights.trace" || fail "setresuid failed"
echo "ok: the player's rights are taken before the run looks into the game"

# 10. Each rule of the rights walk, at the place where a slip in it would
# let a run through.
# Root's run with one system call answered by a seccomp filter; sets status
# and err.
as_root_with_fault() {  # SYSCALL ERRNO ARGUMENT...
  status=0
  setpriv --groups 0 -- "$syscall_fault" "$1" "$2" "$program" "${@:3}" >"$work/out" 2>"$work/err" || status=$?
  err=$(cat "$work/err")
}
# a. The system says yes to setresuid and does nothing (a seccomp filter
#    answers for it): the run sees that it kept root's rights, and stops.
if [ -n "$syscall_fault" ]; then
  game=$(owned_game lied-to "$player")
  before=$(snapshot "$game")
  as_root_with_fault setresuid 0 --install "$game"
  [ "$status" = 1 ] || fail "root's run whose setresuid did nothing: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $game (the installer runs as root and could not take the rights of $player"*"the system kept other rights"*"nothing was changed)" ]] ||
    fail "root's run whose setresuid did nothing: $err"
  [ "$(snapshot "$game")" = "$before" ] && [ ! -e "$game/Kolvex Mod Backup" ] || fail "root's run changed the game"
  echo "ok: a setresuid that does nothing stops the run"
fi
# b. A game folder whose owner the system has no name for: the run keeps
#    none of root's own groups (root's group may write roots-group.tt).
game=$(owned_game unnamed-owner "$player")
rm "$game/techtree/tech1.tt"
ln -s "$rootfiles/roots-group.tt" "$game/techtree/tech1.tt"
chown -hR 45678:45678 "$game"
before=$(snapshot "$game")
as root --install "$game"
[ "$status" = 1 ] || fail "root's run on a game of an unnamed owner with a link to roots-group.tt: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/techtree/tech1.tt"*"the rights of 45678"* ]] ||
  fail "root's run on a game of an unnamed owner: $err"
untouched_secrets "root's run on a game of an unnamed owner"
echo "ok: on the game of an owner with no name, root's run keeps none of root's groups"
# c. A folder on the way that every user may write, not sticky, is refused
#    even where the name in it is root's; d. a sticky one is accepted only
#    where the name in it is root's (here the player's link to root's game;
#    and one in root's group, which the name's owner, not its group, tells).
mkdir -p "$work/open-parent" "$work/sticky"
chmod 777 "$work/open-parent"
chmod 1777 "$work/sticky"
game=$(root_game open-parent/game)
sticky_target=$(root_game sticky-target)
ln -s "$sticky_target" "$work/sticky/link"
chown -h "$player:" "$work/sticky/link"
ln -s "$sticky_target" "$work/sticky/link-in-roots-group"
chown -h "$player:root" "$work/sticky/link-in-roots-group"
while read -r path named why; do
  path=${path//WORK/$work}
  named=${named//WORK/$work}
  as root --install "$path"
  [ "$status" = 1 ] || fail "root's run on $path: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $named (${why//+/ }"* ]] || fail "root's run on $path: $err"
done <<'CASES'
WORK/open-parent/game WORK/open-parent every+user+may+write+in+it
WORK/sticky/link WORK/sticky every+user+may+write+in+it
WORK/sticky/link-in-roots-group WORK/sticky every+user+may+write+in+it
CASES
[ ! -e "$sticky_target/Kolvex Mod Backup" ] && [ ! -e "$work/open-parent/game/Kolvex Mod Backup" ] ||
  fail "a refused run made backups"
echo "ok: a folder every user may write is refused on the way, and a sticky one unless the name in it is root's"
# e. Each of the four targets a link into a folder the player owns: refused.
for target in "${targets[@]}"; do
  game=$(root_game "link-$(basename "$target")")
  mkdir -p "$work/players-home/$(basename "$target").d"
  chown "$player:" "$work/players-home/$(basename "$target").d"
  mv "$game/$target" "$work/players-home/$(basename "$target").d/"
  ln -s "$work/players-home/$(basename "$target").d/$(basename "$target")" "$game/$target"
  before=$(snapshot "$game")
  as root --install "$game"
  [ "$status" = 1 ] || fail "root's run with $target a link into the player's folder: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $work/players-home"* ]] || fail "root's run with $target linked: $err"
  [ "$(snapshot "$game")" = "$before" ] || fail "root's run with $target linked changed a file"
done
echo "ok: the walk covers each of the four targets"
# f. Root's own link to the player's game folder: the run takes the rights
#    of the folder's owner, not of the link's.
game=$(owned_game linked-to "$player")
ln -s "$game" "$work/roots-link"
as root --install "$work/roots-link"
[ "$status" = 0 ] || fail "root's run through root's link to the player's game: status $status ($err)"
strays=$(find "$game" ! -user "$player")
[ -z "$strays" ] || fail "root's run through root's link made files that are not the player's: $strays"
echo "ok: through root's link to the player's game, root's run takes the player's rights"
# g. A permission error after the first change says what was changed, never
#    "nothing was changed" (every cut-back refused: tech1.tt, rewritten
#    first, is changed by then).
if [ -n "$syscall_fault" ]; then
  game=$(owned_game refused-late "$player")
  as "$player" --install "$game"
  printf 'Hornet.odf 1            //Other mod\r\n' >>"$game/techtree/tech1.tt"
  as_root_with_fault ftruncate 13 --uninstall "$game"
  [ "$status" = 1 ] || fail "root's uninstall whose cut-backs are refused: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $game/techtree/fulltech.tt ("*"the rights of $player"*"; changed before that: tech1.tt; not changed: fulltech.tt, gui_global.spr, weapon.spr" ]] ||
    fail "root's uninstall refused after a change: $err"
  [[ $err != *"nothing was changed"* ]] || fail "the error says nothing was changed after tech1.tt was: $err"
  echo "ok: a permission error after a change says what was changed"
  # Refused in the first commit, once the change has begun: no word that
  # nothing was changed either (tech1.tt's cut-back is the first change).
  game=$(owned_game refused-first "$player")
  as "$player" --install "$game"
  as_root_with_fault ftruncate 13 --uninstall "$game"
  [ "$status" = 1 ] || fail "root's uninstall whose first cut-back is refused: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $game/techtree/tech1.tt ("*"the rights of $player"*")" ]] ||
    fail "root's uninstall refused in its first change: $err"
  [[ $err != *"nothing was changed"* ]] || fail "the error says nothing was changed in the first change: $err"
  echo "ok: a permission error in the first change does not say that nothing was changed"
fi
# h. A refused fchmod, on a file system that keeps modes: the copy would lack
#    the file's mode (0600 in place of 0644). The run stops, naming the mode
#    change and the file, and says that no game file was changed; no backup
#    is left with another mode.
if [ -n "$syscall_fault" ]; then
  game=$(owned_game refused-mode "$player")
  before=$(snapshot "$game")
  status=0
  runuser -u "$player" -- "$syscall_fault" fchmod 1 "$program" --install "$game" >"$work/out" 2>"$work/err" || status=$?
  err=$(cat "$work/err")
  [ "$status" = 1 ] || fail "a refused fchmod: status $status ($err)"
  [[ $err == "Error 70: Permission denied: $game/Kolvex Mod Backup/gui_global.spr (the system refused to give its new copy the file's mode 0644 ("*"); no game file was changed" ]] ||
    fail "a refused fchmod is not named as such: $err"
  [ "$(snapshot "$game")" = "$before" ] || fail "a refused fchmod changed a file"
  [ -z "$(find "$game/Kolvex Mod Backup" -type f)" ] || fail "a refused fchmod left a backup: $(ls -la "$game/Kolvex Mod Backup")"
  echo "ok: a refused fchmod says what it could not do, to which file, and that no game file was changed"
fi

# 8b. Root's own `unshare -r` (the map 0 0 1) is root for every file root
# owns, and runs with root's rules: on root's game inside a folder every
# user may write it is refused, naming the folder, with nothing changed; on
# root's game under folders only root may change it installs as root's run
# does, and what it makes is root's.
if unshare -r true 2>/dev/null; then
  mkdir -m 0777 "$work/everyones"
  game="$work/everyones/game"
  mkdir "$game"
  cp -r "$sample"/. "$game"/
  chown -R root:root "$game"
  before=$(snapshot "$game")
  status=0
  unshare -r "$program" --install "$game" >"$work/out" 2>"$work/err" || status=$?
  err=$(cat "$work/err")
  [ "$status" = 1 ] && [[ $err == "Error 70: Permission denied: $work/everyones (every user may write in it"*"the installer runs as root"* ]] ||
    fail "root's unshare -r on root's game in a folder every user may write: status $status ($err)"
  [ "$(snapshot "$game")" = "$before" ] && [ ! -e "$game/Kolvex Mod Backup" ] ||
    fail "root's unshare -r changed something where it was refused"
  game=$(root_game userns-roots)
  status=0
  unshare -r "$program" --install "$game" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 0 ] || fail "root's unshare -r on root's game under root's folders: status $status ($(cat "$work/err"))"
  check_installed "$game"
  strays=$(find "$game" ! -user root)
  [ -z "$strays" ] || fail "root's unshare -r left files that are not root's: $strays"
  echo "ok: root's own unshare -r is root, with root's rules"
else
  echo "SKIP (8b): no user namespace can be made here (unshare -r fails)"
fi

# 9. Root of a user namespace other than the system's first (unshare -r, as
# rootless containers run) is the user it maps to: it installs on that
# user's game and on another user's game that everyone may change, as that
# user would, and a rewrite of a file whose owner it has no id for stops
# before any change, saying why, as outside.
if ! runuser -u "$player" -- unshare -r true 2>/dev/null; then
  echo "SKIP (9): a user may make no user namespace here (unshare -r fails)"
  exit 0
fi
in_namespace() {  # ARGUMENT...
  status=0
  runuser -u "$player" -- unshare -r "$program" "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
game=$(owned_game userns-own "$player")
in_namespace --install "$game"
[ "$status" = 0 ] || fail "root of a user namespace on the player's game: status $status ($err)"
check_installed "$game"
strays=$(find "$game" ! -user "$player")
[ -z "$strays" ] || fail "root of a user namespace left files that are not the player's: $strays"
game=$(owned_game userns-others "$other")
chmod -R a+rwX "$game"
in_namespace --install "$game"
[ "$status" = 0 ] || fail "root of a user namespace on a game everyone may change: status $status ($err)"
check_installed "$game"
others_weapon_game userns-rewrite
in_namespace --uninstall "$game"
[ "$status" = 1 ] || fail "a rewrite of a file with no owner in the namespace: status $status ($err)"
[[ $err == "Error 70: Permission denied: $game/sprites/weapon.spr (it belongs to another user or group"*"run the installer as its owner)" ]] ||
  fail "a rewrite of a file with no owner in the namespace does not say why: $err"
[ "$(snapshot "$game")" = "$before" ] || fail "a file changed before the uninstall stopped"
# Root of a namespace nested in the player's (unshare -r twice): its map
# reads 0 0 1, as root's own unshare -r does, but the system's root is no
# one there (/proc/sys/fs/file-max shows as the overflow id): a map whose
# count is short of the whole range is not the system's first namespace.
# It installs as the player.
if runuser -u "$player" -- unshare -r unshare -r true 2>/dev/null; then
  game=$(owned_game userns-nested "$player")
  status=0
  runuser -u "$player" -- unshare -r unshare -r sh -c 'cat /proc/self/uid_map; stat -c %u /proc/sys/fs/file-max' \
    >"$work/map" 2>&1 || status=$?
  [ "$status" = 0 ] && [ "$(tr -s ' ' <"$work/map" | sed 's/^ //')" = "$(printf '0 0 1\n65534')" ] ||
    fail "the nested namespace is not as this case means it: $(cat "$work/map")"
  status=0
  runuser -u "$player" -- unshare -r unshare -r "$program" --install "$game" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 0 ] || fail "root of a nested user namespace on the player's game: status $status ($(cat "$work/err"))"
  check_installed "$game"
  strays=$(find "$game" ! -user "$player")
  [ -z "$strays" ] || fail "root of a nested user namespace left files that are not the player's: $strays"
  echo "ok: root of a nested user namespace (the map 0 0 1) is the player"
else
  echo "SKIP (9, nested): a user may make no namespace inside another here"
fi
echo "ok: root of a user namespace is the user it maps to"
