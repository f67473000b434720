#!/usr/bin/env bash
# Other programs' brief holds on the game's files, under Wine (which keeps
# share modes between processes): hold_files.exe stands in for an antivirus,
# an indexer or a sync client, holding a file without sharing. A run waits
# such a hold out, saying so on standard error, and goes on; past 10 seconds
# for one file it fails, saying that another program holds it, having
# changed nothing. A hold on armada2.exe is no other installer.
# Usage: wine_holds_test.sh CONSOLE_TWIN HOLD_FILES SAMPLE_GAME
set -euo pipefail
twin=$1 holder=$2 sample=$3
source "$(dirname "$0")/e2e_lib.sh"
win() { local path=$1; echo "Z:${path//\//\\}"; }

call() {  # ARGUMENT...: sets status, out, err
  status=0
  wine "$twin" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
# Starts hold_files.exe with ARGUMENT... and returns once it says WORD.
start_holder() {  # WORD ARGUMENT...
  local word=$1
  shift
  rm -f "$work/holder"
  wine "$holder" "$@" >"$work/holder" 2>&1 </dev/null &
  holder_pid=$!
  end_with_script "$holder_pid"
  for _ in $(seq "$wait_steps"); do
    tr -d '\r' <"$work/holder" 2>/dev/null | grep -qx "$word" && return
    kill -0 "$holder_pid" 2>/dev/null || fail "hold_files ended: $(cat "$work/holder")"
    sleep 0.05
  done
  fail "hold_files never said $word"
}
# The same while hold_files --until holds: once the run says it waits, the
# holder lets go (a hold of a fixed time would race Wine's start, which a
# loaded machine slows down by seconds).
call_released() {  # ARGUMENT...: sets status, out, err
  status=0
  wine "$twin" "$@" >"$work/out" 2>"$work/err" </dev/null &
  local run=$!
  for _ in $(seq "$wait_steps"); do
    grep -q "another program holds" "$work/err" 2>/dev/null && break
    kill -0 "$run" 2>/dev/null || break
    sleep 0.05
  done
  touch "$work/release"
  wait "$run" || status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
# Holds PATH... until the run has met the hold (8 s at most, within the bound).
hold_until_met() {  # PATH...
  rm -f "$work/release"
  start_holder holding --until "$(win "$work/release")" 8000 "$@"
}
folders() {  # GAME: the folders a scanner watches
  echo "$(win "$1")" "$(win "$1/sprites")" "$(win "$1/techtree")" "$(win "$1/Kolvex Mod Backup")"
}
said_held() {  # WHAT
  grep -q "^kolvex-installer: another program holds .* (an antivirus, an indexer, a sync client, or the game); waiting for it to let go (up to 10 seconds)$" <<<"$err" ||
    fail "$1: the wait was not said: $err"
  grep -q "is free again; going on$" <<<"$err" || fail "$1: the end of the wait was not said: $err"
}

# 1. A scanner that holds each file for 1.5 seconds once it sees it new
# or changed (it looks every few milliseconds), throughout an install, a
# second press right after it and an uninstall: the second press meets the
# scanner at the files the install just wrote.
game=$(lay_game holds-scanned "$twin")
# shellcheck disable=SC2046
start_holder watching 1500 60 $(folders "$game")
call --install "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$fresh" ] || fail "an install under a scanner: status $status: $out ($err)"
check_installed "$game"
echo "ok: an install under a scanner that holds each new file"
call --install "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$already" ] || fail "a second press under a scanner: status $status: $out ($err)"
said_held "a second press right after the install, under the scanner"
echo "ok: a second press right after the install meets the scanner's holds and waits them out"
call --uninstall "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$removed" ] || fail "an uninstall under a scanner: status $status: $out ($err)"
for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do
  cmp "$game/$f" "$sample/$f" || fail "$f after the uninstall under a scanner"
done
kill "$holder_pid" 2>/dev/null || true
echo "ok: an uninstall right after, under the scanner"

# 2. Each target held just before a second press, and just before an
# uninstall, until the run has met the hold.
game=$(lay_game holds-second "$twin")
call --install "$(win "$game")"
[ "$status" = 0 ] || fail "the install: status $status ($err)"
targets() { for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do win "$1/$f"; done; }
# shellcheck disable=SC2046
hold_until_met $(targets "$game")
call_released --install "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$already" ] || fail "a second press over held files: status $status: $out ($err)"
said_held "a second press over held files"
# shellcheck disable=SC2046
hold_until_met $(targets "$game")
call_released --uninstall "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$removed" ] || fail "an uninstall over held files: status $status: $out ($err)"
said_held "an uninstall over held files"
echo "ok: a second press and an uninstall over files held for a moment wait, say so and go on"

# 3. armada2.exe held for a moment: another program, not an installer.
game=$(lay_game holds-exe "$twin")
hold_until_met "$(win "$game/armada2.exe")"
call_released --install "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$fresh" ] || fail "armada2.exe held: status $status: $out ($err)"
said_held "armada2.exe held"
grep -q "holds .*armada2.exe" <<<"$err" || fail "armada2.exe held: the wait does not name it: $err"
! grep -q "Kolvex Mod Installer" <<<"$err" || fail "armada2.exe held: taken for another installer: $err"
echo "ok: armada2.exe held for a moment is waited out as another program's, not another installer's"

# 4. Held past the bound: the run fails, naming the file and the holder's
# kind, and changes nothing; a rerun once it lets go finishes.
game=$(lay_game holds-long "$twin")
before=$(cd "$game" && sha256sum techtree/* sprites/*)
start_holder holding --file 14000 "$(win "$game/sprites/weapon.spr")"
started=$(date +%s)
call --install "$(win "$game")"
took=$(($(date +%s) - started))
[ "$status" = 1 ] || fail "weapon.spr held for good: status $status, want 1 ($err)"
[[ $err == *"Error 70: Permission denied: "*'\sprites\weapon.spr (the file is in use by another program, which held it for more than 10 seconds: an antivirus, an indexer, a sync client, or the game; close the game and press again); no game file was changed' ]] ||
  fail "weapon.spr held for good: the error: $err"
[ "$took" -ge 9 ] && [ "$took" -le 13 ] || fail "weapon.spr held for good: the run failed after $took s, not about 10"
[ "$(cd "$game" && sha256sum techtree/* sprites/*)" = "$before" ] || fail "a file changed where the run failed"
echo "ok: a file held past 10 seconds fails the run, naming it and the kind of program, nothing changed"
wait "$holder_pid" || true
call --install "$(win "$game")"
[ "$status" = 0 ] && [ "$out" = "$(lines "$present" "Starting backup" "Completed backup" "Written to tech1.tt" \
  "Written to fulltech.tt" "Written to gui_global.spr" "Written to weapon.spr")" ] ||
  fail "the rerun once it let go: status $status: $out ($err)"
check_installed "$game"
game=$(lay_game holds-long-exe "$twin")
start_holder holding --file 14000 "$(win "$game/armada2.exe")"
call --install "$(win "$game")"
[ "$status" = 1 ] && [[ $err == *'\armada2.exe (the file is in use by another program, which held it for more than 10 seconds'* ]] ||
  fail "armada2.exe held for good: status $status: $err"
! grep -q "another Kolvex Mod Installer is at work" <<<"$err" || fail "armada2.exe held for good: taken for another installer: $err"
[ ! -e "$game/Kolvex Mod Backup" ] || fail "armada2.exe held for good: the run went on"
echo "ok: armada2.exe held past the bound fails as another program's hold, before any change"
