#!/usr/bin/env bash
# The generated command-line runs (the model of the game folder) with the
# game on a file system players use, made here on a loop image: btrfs, xfs,
# NTFS through ntfs-3g, exFAT through exfat-fuse mounted for everyone (every
# file root's, modes fixed and open to all, no links: every run there is the
# player's), or overlayfs whose lower layer holds the folders the games are
# laid in; or (overlay-lower) each game laid in a lower layer of its own,
# below an overlay the case mounts. Needs root to mount; where
# this machine cannot, it says why and exits 77, which ctest counts as
# skipped, never as passed.
# Usage: filesystems_test.sh btrfs|xfs|ntfs|exfat|overlay|overlay-lower MODEL_TESTS PROGRAM [CASES]
set -euo pipefail
kind=$1 model=$2 program=$3 cases=${4:-25}
skip() { echo "SKIP: $kind: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting a loop image needs root"

place=$(mktemp -d)
chmod 755 "$place"  # the runs as the player's own user must reach the game
mounted=()
device=
cleanup() {
  local m
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    m=${mounted[i]}
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  [ -z "$device" ] || losetup -d "$device" 2>/dev/null || true
  rm -rf "$place"
}
trap cleanup EXIT
mkdir -p "$place/mnt"
image() {  # SIZE
  truncate -s "$1" "$place/image"
}
try() {  # WHAT COMMAND...: runs it, or skips saying why
  local what=$1
  shift
  "$@" >"$place/log" 2>&1 || skip "$what failed: $(tail -2 "$place/log" | tr '\n' ' ')"
}

case $kind in
  btrfs)
    command -v mkfs.btrfs >/dev/null || skip "no mkfs.btrfs (btrfs-progs)"
    image 256M
    try mkfs.btrfs mkfs.btrfs -q "$place/image"
    try "mounting btrfs" mount -o loop "$place/image" "$place/mnt"
    ;;
  xfs)
    command -v mkfs.xfs >/dev/null || skip "no mkfs.xfs (xfsprogs)"
    image 320M
    try mkfs.xfs mkfs.xfs -q "$place/image"
    try "mounting xfs" mount -o loop "$place/image" "$place/mnt"
    ;;
  ntfs)
    command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null || skip "no mkntfs or ntfs-3g (ntfs-3g)"
    [ -c /dev/fuse ] || skip "no /dev/fuse"
    image 128M
    try mkntfs mkntfs -q -F -Q "$place/image"
    # permissions: owners and modes as Linux keeps them (the runs as the
    # player and as root over the player's files need them).
    try "mounting NTFS through ntfs-3g" ntfs-3g -o permissions "$place/image" "$place/mnt"
    # ntfs-3g keeps a cache for each name of a file: bytes written through
    # one hard-linked name do not show through the other. The folders get
    # symbolic links instead.
    echo "NTFS: hard links left out (ntfs-3g shows a write through one name late through the other)"
    export KOLVEX_MODEL_NO_HARD_LINKS=1
    ;;
  exfat)
    command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null || skip "no mkfs.exfat or exfat-fuse"
    [ -c /dev/fuse ] || skip "no /dev/fuse"
    image 128M
    try mkfs.exfat mkfs.exfat "$place/image"
    device=$(losetup -f --show "$place/image") || skip "no loop device"
    # As fstab recipes for a drive shared with Windows mount it.
    try "mounting exFAT through exfat-fuse" mount.exfat-fuse -o uid=0,gid=0,umask=0000 "$device" "$place/mnt"
    export KOLVEX_MODEL_OPEN_DRIVE=1
    ;;
  overlay-lower)
    # Each case mounts an overlay of its own over the game it lays in a
    # lower layer (the model's KOLVEX_MODEL_LOWER_LAYER); here only a folder.
    export KOLVEX_MODEL_LOWER_LAYER=1
    mkdir -p "$place/mnt"
    mount -t tmpfs -o size=256m tmpfs "$place/mnt" 2>/dev/null || skip "cannot mount tmpfs here"
    probe="$place/mnt/probe"
    mkdir -p "$probe/l" "$probe/u" "$probe/w" "$probe/m"
    mount -t overlay overlay -o "lowerdir=$probe/l,upperdir=$probe/u,workdir=$probe/w" "$probe/m" 2>/dev/null ||
      { umount "$place/mnt"; skip "cannot mount an overlay here"; }
    umount "$probe/m"
    rm -rf "$probe"
    ;;
  overlay)
    mkdir -p "$place/lower/tmp" "$place/upper" "$place/work"
    chmod 1777 "$place/lower/tmp"
    try "mounting overlayfs" mount -t overlay overlay \
      -o "lowerdir=$place/lower,upperdir=$place/upper,workdir=$place/work" "$place/mnt"
    ;;
  *)
    echo "unknown file system: $kind" >&2
    exit 2
    ;;
esac
mounted+=("$place/mnt")
mkdir -p "$place/mnt/tmp"
# (A drive that keeps no modes refuses the change: its folders are open to all.)
[ "$kind" = exfat ] || chmod 1777 "$place/mnt" "$place/mnt/tmp"
echo "The game folders on $kind: $(findmnt -n -o FSTYPE --target "$place/mnt/tmp")"

# Each case lays its own game folder below TMPDIR, on the file system made above.
TMPDIR="$place/mnt/tmp" RC_PARAMS="${RC_PARAMS:+$RC_PARAMS }max_success=$cases" KOLVEX_MODEL_PROGRAM=$program \
  "$model" --gtest_filter='*CommandLine*'
