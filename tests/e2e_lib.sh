# Helpers for the end-to-end tests: a virtual display of their own, game
# folders, and driving a window with xdotool as a player would.
work=$(mktemp -d)
xvfb_pid=
e2e_cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap e2e_cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
lightning=$'Lightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n'  # the last line a run writes

# Starts an Xvfb of its own with the given Xft.dpi.
start_display() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  local fd n
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 20 n <&"$fd" || fail "Xvfb did not start"
  exec {fd}>&-
  export DISPLAY=":$n"
  echo "Xft.dpi: $1" | xrdb -nocpp -merge
}

# Lays a game folder with the program in it under the given name; prints its path.
lay_game() {  # NAME PROGRAM
  local game="$work/$1"
  mkdir -p "$game"
  cp -r "$sample"/. "$game"/
  cp "$2" "$game/"
  echo "$game"
}

wait_window() {  # NAME -> window id
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) && [ -n "$id" ] && {
      sleep 0.5  # mapped is not yet drawn and listening
      echo "$id"
      return
    }
    sleep 0.1
  done
  fail "no window named $1"
}

wait_file_ends_with() {  # FILE TEXT
  for _ in $(seq 100); do
    printf '%s' "$2" | cmp -s - <(tail -c ${#2} "$1" 2>/dev/null) && return
    sleep 0.1
  done
  fail "$1 never got its lines"
}

# The whole install, checked byte for byte against the sample files.
check_installed() {
  local game=$1 expect="$work/expect"
  rm -rf "$expect"
  mkdir -p "$expect"
  cp "$sample/techtree/tech1.tt" "$sample/techtree/fulltech.tt" "$sample/sprites/gui_global.spr" \
    "$sample/sprites/weapon.spr" "$expect/"
  printf '\r\nKolvex.odf 0           //Kolvex\r\n' >>"$expect/tech1.tt"
  printf '\r\nKolvex.odf 0           //Kolvex\r\n' >>"$expect/fulltech.tt"
  printf '#Kolvex\r\n@reference=64\r\n@material=interface\r\nb_Kolvex   gbKolvex    0   0   64  64\r\n' \
    >>"$expect/gui_global.spr"
  printf '#Lightning Beam\r\nLightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n' >>"$expect/weapon.spr"
  cmp "$game/techtree/tech1.tt" "$expect/tech1.tt"
  cmp "$game/techtree/fulltech.tt" "$expect/fulltech.tt"
  cmp "$game/sprites/gui_global.spr" "$expect/gui_global.spr"
  cmp "$game/sprites/weapon.spr" "$expect/weapon.spr"
  for f in tech1.tt fulltech.tt; do cmp "$game/Kolvex Mod Backup/$f" "$sample/techtree/$f"; done
  for f in gui_global.spr weapon.spr; do cmp "$game/Kolvex Mod Backup/$f" "$sample/sprites/$f"; done
  [ "$(ls "$game/Kolvex Mod Backup" | wc -l)" -eq 4 ] || fail "backup folder holds more than the four copies"
}

# Clicks the middle of Command1 (the table's 0/2400/2655/255 twips).
click_button() {  # WINDOW DPI
  local x=$((2655 * $2 / 1440 / 2)) y=$(((2400 + 127) * $2 / 1440))
  xdotool mousemove --window "$1" "$x" "$y" click 1
}

wait_exit() {  # PID; sets exit_status (call it in this shell, not in $(...))
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "the program did not end"
  exit_status=0
  wait "$1" || exit_status=$?
}
