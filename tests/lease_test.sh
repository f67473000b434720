#!/usr/bin/env bash
# A read lease on a game file (as a Samba server with kernel oplocks or an
# NFS server holds one): the program's open for writing is refused until the
# holder gives the lease up, which the kernel asks it to. A run waits for
# that, saying so on standard error, and goes on; a lease held past 10
# seconds fails the run before any change, naming the file.
# Usage: lease_test.sh PROGRAM LEASE_HOLDER SAMPLE_GAME
set -euo pipefail
program=$1 holder=$2 sample=$3
source "$(dirname "$0")/e2e_lib.sh"

start_holder() {  # PATH GRACE_MS SECONDS
  rm -f "$work/holder"
  "$holder" "$@" >"$work/holder" 2>&1 </dev/null &
  holder_pid=$!
  end_with_script "$holder_pid"
  for _ in $(seq "$wait_steps"); do
    grep -qx leased "$work/holder" 2>/dev/null && return
    kill -0 "$holder_pid" 2>/dev/null || {
      echo "SKIP: no lease can be taken here: $(cat "$work/holder")"
      exit 77
    }
    sleep 0.05
  done
  fail "lease_holder never said leased"
}
call() {
  status=0
  "$program" "$@" >"$work/out" 2>"$work/err" </dev/null || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

game=$(lay_game lease-brief "$program")
start_holder "$game/techtree/tech1.tt" 300 30
call --install "$game"
[ "$status" = 0 ] || fail "a lease given up 0.3 s after the kernel asks: status $status ($err)"
check_installed "$game"
[[ $err == "kolvex-installer: another program holds $game/techtree/tech1.tt (an antivirus, an indexer, a sync client, or the game); waiting for it to let go (up to 10 seconds)"$'\n'"kolvex-installer: $game/techtree/tech1.tt is free again; going on" ]] ||
  fail "the wait for the lease: $err"
echo "ok: a lease given up 0.3 s after the kernel asks is waited for, said, and the install finishes"

game=$(lay_game lease-kept "$program")
before=$(cd "$game" && sha256sum techtree/* sprites/*)
start_holder "$game/techtree/tech1.tt" -1 20
call --install "$game"
[ "$status" = 1 ] || fail "a lease kept: status $status, want 1 ($err)"
[[ $err == *"Error 70: Permission denied: $game/techtree/tech1.tt (the file is in use by another program, which held it for more than 10 seconds: an antivirus, an indexer, a sync client, or the game; close the game and press again)"* ]] ||
  fail "a lease kept: the error: $err"
[ "$(tail -1 <<<"$out")" = "Completed backup" ] || fail "a lease kept: the log: $out"
[ "$(cd "$game" && sha256sum techtree/* sprites/*)" = "$before" ] || fail "a lease kept: a file changed"
echo "ok: a lease kept past 10 seconds fails the run before any change, naming the file"
