#!/usr/bin/env bash
# A game folder reached through a FUSE view of it (bindfs, as the desktop's
# document portal and some sandboxes show a folder) and through its own path
# at once. A view whose source mountinfo does not name (bindfs's default)
# gets the rules of a folder without a lock: its run says so, and a run on
# the folder itself, which holds the lock, leaves the view run's temporary
# copy alone. A view that names its source folder locks the file there, so
# that the two runs wait for each other. Needs root (FUSE, allow_other).
# Usage: fuse_view_test.sh PROGRAM SAMPLE_GAME
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
if [ "$(id -u)" != 0 ] || ! command -v bindfs >/dev/null || [ ! -e /dev/fuse ]; then
  echo "skip: a bindfs view needs root, bindfs and /dev/fuse"
  exit 77
fi
nolock="No lock on this game folder (its file system has none): run one installer at a time"

view_of() {  # NAME [BINDFS_OPTION...]: a game folder, `real`, and a view of it, `view`
  local name=$1
  shift
  real="$work/$name game" view="$work/$name view"
  mkdir -p "$real" "$view"
  cp -r "$sample"/. "$real"/
  bindfs "$@" "$real" "$view" || fail "bindfs could not mount $view"
  KOLVEX_CLEANUPS+=("fusermount -u '$view' 2>/dev/null || umount -l '$view'")
}
# The first run is held at work by strace, which delays its first rename
# (that of its first backup); the second runs meanwhile.
both() {  # FIRST SECOND: folders; sets first_status, second_status
  # (LeakSanitizer cannot work under ptrace: the sanitizers' build leaves it out there.)
  (ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null -e trace=rename \
    -e inject=rename:delay_enter=4s:when=1 "$program" --install "$1" >"$work/first" 2>&1 </dev/null) &
  local held=$!
  end_with_script "$held"
  for _ in $(seq "$wait_steps"); do grep -qx "Starting backup" "$work/first" && break; sleep 0.1; done
  second_status=0
  "$program" --install "$2" >"$work/second" 2>"$work/second.err" </dev/null || second_status=$?
  first_status=0
  wait "$held" || first_status=$?
}
# Neither run took the other's temporary copy for a leftover: a run that
# fails does so only on a file the other changed meanwhile ("press again").
lost_nothing() {  # WHAT
  for said in first second; do
    ! grep -q "vanished" "$work/$said" "$work/$said.err" 2>/dev/null || fail "$1: a temporary copy vanished: $(cat "$work/$said")"
  done
  [ "$second_status" = 0 ] || grep -q "^Error 75: .*another program changed it" "$work/second.err" ||
    fail "$1: the second failed ($second_status): $(cat "$work/second" "$work/second.err")"
  [ "$first_status" = 0 ] || grep -q "^Error 75: .*another program changed it" "$work/first" ||
    fail "$1: the first failed ($first_status): $(cat "$work/first")"
}

view_of plain
both "$view" "$real"
lost_nothing "the view's run at work, then the folder's own"
grep -qxF "$nolock" "$work/first" || fail "the view's run did not say it has no lock: $(cat "$work/first")"
check_installed "$real"
echo "ok: a run through a view says it has no lock, and a run on the folder itself leaves its temporary copy"

view_of plain2
both "$real" "$view"
lost_nothing "the folder's own run at work, then the view's"
grep -qxF "$nolock" "$work/second" || fail "the view's run did not say it has no lock: $(cat "$work/second")"
check_installed "$real"
echo "ok: a run through a view while the folder's own is at work loses nothing"

for order in view-first real-first; do
  view_of "$order" -o "fsname=$work/$order game"
  if [ "$order" = view-first ]; then both "$view" "$real"; else both "$real" "$view"; fi
  [ "$first_status" = 0 ] && [ "$second_status" = 0 ] || fail "$order: $(cat "$work/first" "$work/second" "$work/second.err")"
  grep -q "waiting for it to finish" "$work/second.err" || fail "$order: the second did not wait: $(cat "$work/second.err")"
  grep -qx "Already written to weapon.spr" "$work/second" || fail "$order: the second said: $(cat "$work/second")"
  check_installed "$real"
done
echo "ok: a view that names its source folder locks the file there: runs on either path wait for each other"
