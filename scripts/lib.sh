# Shared by scripts/test, scripts/demo and scripts/bench.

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
  "${sudo[@]}" apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}" >/dev/null
}

# To build the Linux program and its tests.
BUILD_PACKAGES=(cmake ninja-build g++ googletest libfltk1.3-dev libx11-dev libxft-dev libfontconfig-dev
  libxrender-dev libxcursor-dev libxfixes-dev libxext-dev libxinerama-dev fonts-dejavu-core)
# To drive the program on a virtual display.
DISPLAY_PACKAGES=(xvfb xdotool x11-xserver-utils xclip imagemagick)

# Starts an Xvfb for this script when there is no display, and exports
# DISPLAY; it stops when the script ends.
ensure_display() {
  [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 && return 0
  local fd n
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  KOLVEX_XVFB_PID=$!
  read -r -t 20 n <&"$fd" || { echo "Xvfb did not start" >&2; exit 1; }
  exec {fd}>&-
  export DISPLAY=":$n"
  trap 'kill "$KOLVEX_XVFB_PID" 2>/dev/null || true' EXIT
}

# To cross-build for Windows and run the result.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64)

# A Wine prefix of the build's own, made once (it takes a few seconds).
prepare_wine_prefix() {
  export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Making a Wine prefix in $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
  fi
  wineserver -w
}
