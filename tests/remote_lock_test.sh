#!/usr/bin/env bash
# One game folder reached by two machines through sshfs: here two sshfs
# mounts of one folder over 127.0.0.1, a lock on one of which the other
# never sees. Such a folder gets the rules of a share without a lock: each
# run says so, and neither removes the temporary copy the other is writing.
# The first run is held at work by strace (a delay at its first rename, its
# first backup's temporary copy written); the second runs meanwhile. Needs
# root (sshd, FUSE mounts); where this machine cannot, it says why and
# exits 77.
# Usage: remote_lock_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "an ssh server of the test's own needs root"
for tool in sshfs ssh-keygen strace; do command -v "$tool" >/dev/null || skip "no $tool"; done
[ -x /usr/sbin/sshd ] || skip "no sshd (openssh-server)"
[ -c /dev/fuse ] || skip "no /dev/fuse"

ssh-keygen -q -t ed25519 -f "$work/host-key" -N ''
ssh-keygen -q -t ed25519 -f "$work/client-key" -N ''
cp "$work/client-key.pub" "$work/authorized-keys"
mkdir -p /run/sshd
port=
for try in $(seq 20); do
  candidate=$((20000 + RANDOM % 20000))
  cat >"$work/sshd-config" <<CONFIG
Port $candidate
ListenAddress 127.0.0.1
HostKey $work/host-key
AuthorizedKeysFile $work/authorized-keys
PermitRootLogin prohibit-password
PasswordAuthentication no
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
PidFile $work/sshd.pid
CONFIG
  if /usr/sbin/sshd -f "$work/sshd-config" -E "$work/sshd.log"; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || skip "no ssh server could be started: $(tail -1 "$work/sshd.log")"
KOLVEX_CLEANUPS+=('kill "$(cat "$work/sshd.pid")" 2>/dev/null')
game=$(lay_game shared/game "$program")
for machine in one two; do
  mkdir -p "$work/$machine"
  for _ in $(seq 50); do  # (the server may need a moment to listen)
    sshfs -p "$port" -o "IdentityFile=$work/client-key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null" \
      "root@127.0.0.1:$work/shared" "$work/$machine" 2>"$work/sshfs.log" && break
    sleep 0.1
  done
  mountpoint -q "$work/$machine" || skip "sshfs could not mount: $(tail -1 "$work/sshfs.log")"
  KOLVEX_CLEANUPS+=("fusermount -u '$work/$machine' 2>/dev/null || umount -l '$work/$machine'")
done

nolock="No lock on this game folder (its file system has none): run one installer at a time"
strace -f -qq -o /dev/null -e trace=rename -e inject=rename:delay_enter=4s:when=1 \
  "$program" --install "$work/one/game" >"$work/first" 2>"$work/first.err" </dev/null &
first=$!
end_with_script "$first"
for _ in $(seq "$wait_steps"); do
  compgen -G "$game/Kolvex Mod Backup/~Kolvex partial copy*.tmp" >/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the first run ended before its first rename: $(cat "$work/first" "$work/first.err")"
  sleep 0.1
done
compgen -G "$game/Kolvex Mod Backup/~Kolvex partial copy*.tmp" >/dev/null || fail "the first run wrote no temporary copy"
status=0
"$program" --install "$work/two/game" >"$work/second" 2>"$work/second.err" </dev/null || status=$?
[ "$status" = 0 ] || fail "the second run, through the other mount: status $status ($(cat "$work/second.err"))"
[ "$(sed -n 2p "$work/second")" = "$nolock" ] || fail "the second run did not say it has no lock: $(cat "$work/second")"
first_status=0
wait "$first" || first_status=$?
[ "$(sed -n 2p "$work/first")" = "$nolock" ] || fail "the first run did not say it has no lock: $(cat "$work/first")"
# The first run then finds the files changed by the second (error 75), or
# finishes; it never finds its temporary copy taken away (error 53).
if [ "$first_status" != 0 ]; then
  grep -q '^Error 75: .*another program changed it' "$work/first.err" ||
    fail "the first run failed otherwise (status $first_status): $(cat "$work/first.err")"
fi
check_installed "$game"
for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do
  cmp "$game/Kolvex Mod Backup/$(basename "$f")" "$sample/$f" || fail "the backup of $f is not the original"
done
echo "ok: two machines on one folder through sshfs: each run says it has no lock, and leaves the other's temporary copy"
