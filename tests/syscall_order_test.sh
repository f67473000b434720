#!/usr/bin/env bash
# Records the real system calls of an install and of an uninstall (strace)
# and checks their order: each file flushed before it is renamed, each folder
# after a rename or a new entry in it, each edited file before the run logs
# it (tests/syscall_order.py).
# Usage: syscall_order_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
check="$(dirname "$0")/syscall_order.py"
trace() {  # NAME ARGUMENT...
  local name=$1
  shift
  # (LeakSanitizer cannot work under ptrace: the sanitizer build leaves it out here.)
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -y -s 4096 -o "$work/$name.trace" \
    -e trace=openat,mkdir,rename,renameat,renameat2,fsync,fdatasync,write,pwrite64,copy_file_range,ftruncate,unlink \
    "$program" "$@" >"$work/$name.out" || fail "$name: $(cat "$work/$name.out")"
}

game=$(lay_game order "$program")
trace install --install "$game"
check_installed "$game"
python3 -B "$check" "$work/install.trace" 4 4 || fail "the install's system calls are out of order"

# Another mod's line after ours in two files: those two are rewritten
# through a temporary file and a rename, the others cut back.
printf 'Hornet.odf 1            //Other mod\r\n' >>"$game/techtree/tech1.tt"
printf '#Plasma\r\n' >>"$game/sprites/weapon.spr"
trace uninstall --uninstall "$game"
python3 -B "$check" "$work/uninstall.trace" 2 4 || fail "the uninstall's system calls are out of order"
echo "ok: flushes come before renames and logged lines, folders are flushed after their changes"
