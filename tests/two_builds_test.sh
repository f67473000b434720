#!/usr/bin/env bash
# The Linux program and the Windows console twin under Wine on one game
# folder: whichever is at work first keeps the other out until it is done,
# and neither removes the other's temporary copy. The first is held at work
# by strace, which delays one of its own system calls (a rename of the Linux
# program's; a flush of the twin's, which Wine's client makes itself); the
# other starts meanwhile, waits, then finds the mod there.
# Usage: two_builds_test.sh LINUX_PROGRAM CONSOLE_TWIN SAMPLE_GAME
set -euo pipefail
linux=$1 twin=$2 sample=$3
source "$(dirname "$0")/e2e_lib.sh"
present="Armada2.exe is present in program folder"
fresh="$present
Created backup folder
Starting backup
Completed backup
Written to tech1.tt
Written to fulltech.tt
Written to gui_global.spr
Written to weapon.spr"
already="$present
Starting backup
Completed backup
Already written to tech1.tt
Already written to fulltech.tt
Already written to gui_global.spr
Already written to weapon.spr"

# Runs ARGUMENT... in the background with its output to OUT; sets held_pid.
start() {  # OUT ARGUMENT...
  local out=$1
  shift
  "$@" >"$out" 2>&1 </dev/null &
  held_pid=$!
  end_with_script "$held_pid"
}
wait_for_line() {  # FILE LINE
  for _ in $(seq "$wait_steps"); do
    tr -d '\r' <"$1" | grep -qx "$2" && return
    sleep 0.1
  done
  fail "$1 never said: $2 ($(cat "$1"))"
}
run_both() {  # NAME FIRST_KIND: "linux" or "twin" is held at work first
  local game first=$2 status
  game=$(lay_game "$1" "$linux")
  case $first in
    linux)
      start "$work/first" strace -f -qq -o /dev/null -e trace=rename -e inject=rename:delay_enter=5s:when=1 \
        "$linux" --install "$game"
      wait_for_line "$work/first" "Starting backup"  # its first rename is that of its first backup
      second=(wine "$twin" --install "Z:$game") ;;
    twin)
      start "$work/first" strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=5s:when=1 \
        wine "$twin" --install "Z:$game"
      wait_for_line "$work/first" "Starting backup"  # its first flush is that of its first backup
      second=("$linux" --install "$game") ;;
  esac
  status=0
  "${second[@]}" >"$work/second" 2>"$work/second.err" </dev/null || status=$?
  [ "$status" = 0 ] || fail "$1: the second program failed ($status): $(cat "$work/second" "$work/second.err")"
  wait "$held_pid" || fail "$1: the first program failed: $(cat "$work/first")"
  [ "$(tr -d '\r' <"$work/first")" = "$fresh" ] || fail "$1: the first said: $(cat "$work/first")"
  [ "$(tr -d '\r' <"$work/second")" = "$already" ] || fail "$1: the second did not wait for the first: $(cat "$work/second")"
  # It said on stderr that it waited, and when it went on.
  [ "$(tr -d '\r' <"$work/second.err" | grep -c -e '; waiting for it to finish (up to 30 seconds)$' \
    -e '^kolvex-installer: the other installer has finished; going on$')" = 2 ] ||
    fail "$1: the second said on stderr: $(cat "$work/second.err")"
  check_installed "$game"
  echo "ok: $1"
}

run_both "the Linux program at work, then the twin" linux
run_both "the twin at work, then the Linux program" twin

# With armada2.exe that cannot be opened for writing (a copy from a CD keeps
# mode 0444; root's chattr +i), there is no lock both builds see: each says
# so, neither waits for the other, and neither takes the other's temporary
# copy for a leftover. Either may then find its files changed meanwhile by
# the other (error 75, "press again": which one meets it depends on how the
# two are scheduled, the second too on a loaded machine); pressed again, the
# run finishes, and every file holds the mod once.
nolock="No lock on this game folder that the Linux and the Windows installer both see (armada2.exe cannot be opened for writing): run one installer at a time"
# True where the program (first or second) finished; false where it failed
# on a file the other changed meanwhile; any other failure fails the test.
changed_meanwhile() {  # WHICH STATUS
  [ "$2" != 0 ] || return 0
  tr -d '\r' <"$work/$1" | grep -q "^Error 75: .*another program changed it" ||
    fail "$name: the $1 failed ($2) otherwise than on a file changed meanwhile: $(cat "$work/$1")"
  return 1
}
run_both_unlocked() {  # NAME FIRST_KIND
  local game first=$2 status name=$1
  game=$(lay_game "$1" "$linux")
  if [ "$(id -u)" = 0 ]; then
    chattr +i "$game/armada2.exe" 2>/dev/null || { echo "skip: $1: no chattr +i here"; return; }
    KOLVEX_CLEANUPS+=("chattr -i '$game/armada2.exe'")
  else
    chmod 0444 "$game/armada2.exe"
  fi
  case $first in
    linux)
      start "$work/first" strace -f -qq -o /dev/null -e trace=rename -e inject=rename:delay_enter=5s:when=1 \
        "$linux" --install "$game"
      wait_for_line "$work/first" "Starting backup"
      second=(wine "$twin" --install "Z:$game") ;;
    twin)
      start "$work/first" strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=5s:when=1 \
        wine "$twin" --install "Z:$game"
      wait_for_line "$work/first" "Starting backup"
      second=("$linux" --install "$game") ;;
  esac
  local failed=0
  status=0
  "${second[@]}" >"$work/second" 2>&1 </dev/null || status=$?
  ! grep -q "waiting for it" "$work/second" || fail "$1: the second waited for a lock the first does not hold"
  changed_meanwhile second "$status" || failed=1
  status=0
  wait "$held_pid" || status=$?
  changed_meanwhile first "$status" || failed=1
  for said in first second; do
    tr -d '\r' <"$work/$said" | grep -qxF "$nolock" || fail "$1: the $said did not say it has no lock: $(cat "$work/$said")"
  done
  if [ "$failed" = 1 ]; then
    status=0
    "$linux" --install "$game" >"$work/again" 2>&1 </dev/null || status=$?
    [ "$status" = 0 ] || fail "$1: pressed again after error 75: status $status: $(cat "$work/again")"
  fi
  check_installed "$game"
  echo "ok: $1"
}
run_both_unlocked "a read-only armada2.exe: the Linux program at work, then the twin" linux
run_both_unlocked "a read-only armada2.exe: the twin at work, then the Linux program" twin
