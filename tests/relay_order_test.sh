#!/usr/bin/env bash
# The Windows build's file calls in order, from Wine's relay trace of an
# install and of an uninstall that rewrites files: every file written to is
# flushed (FlushFileBuffers) before it is renamed (MoveFileExW) or closed
# (tests/relay_order.py).
# Usage: relay_order_test.sh CONSOLE_PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
check="$(dirname "$0")/relay_order.py"
# Relay only the calls the check reads: a full relay of a run is millions of lines.
WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /f \
  /d 'KERNEL32.CreateFileW;KERNEL32.WriteFile;KERNEL32.FlushFileBuffers;KERNEL32.MoveFileExW;KERNEL32.CloseHandle;KERNEL32.SetEndOfFile' \
  >/dev/null 2>&1  # seen at once by the next program of the prefix
trace() {  # NAME ARGUMENT...
  local name=$1
  shift
  WINEDEBUG=+relay wine "$program" "$@" >"$work/$name.out" 2>"$work/$name.relay" ||
    fail "$name: $(cat "$work/$name.out")"
}

game=$(lay_game order "$program")
trace install --install "Z:$game"
check_installed "$game"
python3 -B "$check" "$work/install.relay" "Z:$game" 4 8 || fail "the install's file calls are out of order"
printf 'Hornet.odf 1            //Other mod\r\n' >>"$game/techtree/tech1.tt"
printf '#Plasma\r\n' >>"$game/sprites/weapon.spr"
trace uninstall --uninstall "Z:$game"
python3 -B "$check" "$work/uninstall.relay" "Z:$game" 2 2 2 || fail "the uninstall's file calls are out of order"
echo "ok: every file written is flushed before it is renamed or closed; a rewrite keeps its file's security"
