# Shared by scripts/test, scripts/demo, scripts/bench and the end-to-end
# tests in tests/.
KOLVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs the Debian packages that are not installed yet: with apt-get when
# root, with sudo when it needs no password, or else says what to run.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
      sudo=(sudo)
    else
      echo "Missing packages. Install them with:" >&2
      echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  # env, so that the setting survives sudo, which drops the caller's.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
}

# Sets a UTF-8 locale where the one in force is not (none set at all, or
# C): C.UTF-8, which every Debian system has.
use_utf8_locale() {
  local charmap
  charmap=$(locale charmap 2>/dev/null || true)
  [ "$charmap" = UTF-8 ] && return 0
  export LC_ALL=C.UTF-8
}

# To build the Linux program and its tests.
BUILD_PACKAGES=(cmake ninja-build g++ googletest librapidcheck-dev libfltk1.3-dev libx11-dev libxft-dev
  libfontconfig-dev libxrender-dev libxcursor-dev libxfixes-dev libxext-dev libxinerama-dev fonts-dejavu-core
  strace python3)
# To make the file systems players use: on loop images (tests/filesystems_test.sh),
# a drive for everyone (tests/shared_drive_test.sh), sshfs (tests/remote_lock_test.sh), a
# view of a folder (tests/fuse_view_test.sh).
FILESYSTEM_PACKAGES=(btrfs-progs xfsprogs ntfs-3g util-linux exfat-fuse exfatprogs sshfs openssh-server bindfs)
# To drive the program on a virtual display.
DISPLAY_PACKAGES=(xvfb xdotool x11-xserver-utils x11-utils xclip imagemagick)

# What to end when the script ends: processes started in the background,
# and Wine's server for a prefix.
KOLVEX_PIDS=()
KOLVEX_WINEPREFIXES=()
KOLVEX_CLEANUPS=()
kolvex_cleanup() {
  local pid prefix step
  for pid in "${KOLVEX_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for prefix in "${KOLVEX_WINEPREFIXES[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
  # Last registered, first done: a mount goes before the folder it lies in.
  local i
  for ((i = ${#KOLVEX_CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${KOLVEX_CLEANUPS[i]}" || true; done
}
trap kolvex_cleanup EXIT
# Ends PID with the script.
end_with_script() { KOLVEX_PIDS+=("$1"); }

# Starts an Xvfb of its own, exports DISPLAY, and sets Xft.dpi when given a
# dpi. A second call replaces the first display.
KOLVEX_XVFB_PID=
start_xvfb() {  # [DPI]
  if [ -n "$KOLVEX_XVFB_PID" ]; then
    kill "$KOLVEX_XVFB_PID" 2>/dev/null || true
    wait "$KOLVEX_XVFB_PID" 2>/dev/null || true
  fi
  local fd n
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  KOLVEX_XVFB_PID=$!
  end_with_script "$KOLVEX_XVFB_PID"
  read -r -t 20 n <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
  exec {fd}>&-
  export DISPLAY=":$n"
  if [ -n "${1:-}" ]; then echo "Xft.dpi: $1" | xrdb -nocpp -merge; fi
}

# An X display: the one there is, or an Xvfb of this script's own.
ensure_display() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 && return 0
  start_xvfb
}

# Waits for a visible window of that exact title; prints its id.
wait_window() {  # TITLE
  local id
  for _ in $(seq $((${KOLVEX_WAIT_SECONDS:-120} * 10))); do  # ends as soon as the window shows
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ] && {
      sleep 0.5  # mapped is not yet drawn and listening
      echo "$id"
      return 0
    }
    sleep 0.1
  done
  echo "no window named $1" >&2
  return 1
}

# The middle of Begin Install in the window at DPI, from the layout table
# (left, top, width, height in twips); prints "X Y".
button_center() {  # DPI
  local twips
  twips=$(sed -n 's/^ *{"Command1", ControlKind::kButton, \([0-9]*\), \([0-9]*\), \([0-9]*\), \([0-9]*\),.*/\1 \2 \3 \4/p' \
    "$KOLVEX_ROOT/src/window/form_layout.h")
  [ -n "$twips" ] || { echo "Command1 not found in form_layout.h" >&2; return 1; }
  set -- "$1" $twips
  echo "$((($2 + $4 / 2) * $1 / 1440)) $((($3 + $5 / 2) * $1 / 1440))"
}

# Clicks the middle of Begin Install.
click_button() {  # WINDOW DPI
  local at
  at=$(button_center "$2")
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" $at click 1
}

# To cross-build for Windows, 32-bit (the shipped exe) and 64-bit, and run
# the results: 32-bit Wine comes from Debian's i386 architecture.
WINDOWS_PACKAGES=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64 libxml2-utils)

# Lets apt-get install i386 packages (wine32) on this amd64 machine.
ensure_i386_architecture() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Adding the i386 architecture for 32-bit Wine"
  "${sudo[@]}" dpkg --add-architecture i386
  # ensure_packages runs apt-get update: wine32:i386 is missing by now.
}

# A Wine prefix of the build's own, made once (it takes a few seconds), for
# win32 or win64; its server runs until the script ends.
prepare_wine_prefix() {  # PREFIX [ARCH]
  export WINEPREFIX=$1 WINEARCH=${2:-win64} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  KOLVEX_WINEPREFIXES+=("$WINEPREFIX")
  # `wine` for a 64-bit prefix is Wine's 64-bit loader, as for the tests
  # themselves (see cmake/mingw-w64.cmake).
  if [ "$WINEARCH" = win64 ] && [ -x /usr/lib/wine/wine64 ]; then
    mkdir -p "$WINEPREFIX-bin"
    ln -sfn /usr/lib/wine/wine64 "$WINEPREFIX-bin/wine"
    export PATH="$WINEPREFIX-bin:$PATH"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making a Wine prefix in $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  # (A server that an interrupted run left would keep running for good.)
  wineserver -k 2>/dev/null || true
  wineserver -w
  start_wine_server
}

# The prefix's server, kept running, and the programs a new server starts
# for its prefix (services.exe, winedevice.exe, plugplay.exe, rpcss.exe),
# started here with their standard streams on /dev/null. Those programs
# take over the standard streams of the Wine program that makes them start,
# and live as long as the server: when a test made them start, its output
# pipe stayed open after it ended, and ctest waited for that pipe while the
# other tests kept the server alive (the test printed PASSED, then ran into
# its time limit).
start_wine_server() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}
