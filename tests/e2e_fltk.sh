#!/usr/bin/env bash
# End to end: the built kolvex-installer copied into a fresh copy of the
# sample game folder, started on its own Xvfb, driven with mouse and keyboard
# like a player, then the files checked byte for byte. Screenshots go to OUT.
# Usage: e2e_fltk.sh INSTALLER SAMPLE_GAME OUT_DIR
set -euo pipefail
installer=$1 sample=$2 out=$3
mkdir -p "$out"
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
lightning=$'Lightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n'  # the last line a run writes

# Starts an Xvfb of its own with the given Xft.dpi.
start_display() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1024x900x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  local n
  read -r -t 10 n <&"$fd" || fail "Xvfb did not start"
  exec {fd}>&-
  export DISPLAY=":$n"
  echo "Xft.dpi: $1" | xrdb -nocpp -merge
}

# Lays a game folder with the installer in it; prints its path.
lay_game() {
  local game="$work/$1"
  mkdir -p "$game"
  cp -r "$sample"/. "$game"/
  cp "$installer" "$game/kolvex-installer"
  echo "$game"
}

wait_window() {  # NAME -> window id
  local id
  for _ in $(seq 100); do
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
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "the program did not end"
  exit_status=0
  wait "$1" || exit_status=$?
}

for dpi in 96 192; do
  start_display "$dpi"

  # Mouse: click Begin Install, look, close the window with Escape.
  game=$(lay_game "mouse-$dpi")
  (cd / && exec "$game/kolvex-installer") &
  pid=$!
  win=$(wait_window Form1)
  geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
  want="$((2655 * dpi / 1440))x$((5250 * dpi / 1440))"
  [ "$geometry" = "$want" ] || fail "window is $geometry at $dpi dpi, want $want"
  import -window root "$out/e2e-fltk-start-$dpi.png"
  click_button "$win" "$dpi"
  wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
  sleep 0.3
  import -window "$win" "$out/e2e-fltk-$dpi.png"
  check_installed "$game"
  xdotool mousemove --window "$win" 5 5 key Escape
  wait_exit "$pid"
  [ "$exit_status" = 0 ] || fail "closing the window should end the program cleanly ($exit_status)"
  echo "ok: mouse install at $dpi dpi"
done

# Keyboard only: Tab to the button, Enter presses it; in out, Ctrl+A and
# Ctrl+C copy the log to the clipboard.
start_display 96
game=$(lay_game keyboard)
"$game/kolvex-installer" &
pid=$!
win=$(wait_window Form1)
xdotool windowfocus --sync "$win"          # as a window manager does for a new window
xdotool key Tab Tab                        # Command1 -> out -> Command1
xdotool key Return
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
xdotool key Tab ctrl+a ctrl+c
sleep 0.3
clip=$(timeout 5 xclip -o -selection clipboard)
[ "$(printf '%s' "$clip" | head -1)" = "Armada2.exe is present in program folder" ] || fail "clipboard holds: $clip"
[ "$(printf '%s\n' "$clip" | wc -l)" -eq 8 ] || fail "clipboard should hold the eight lines: $clip"
xdotool key Escape
wait_exit "$pid"
[ "$exit_status" = 0 ] || fail "closing the window should end the program cleanly ($exit_status)"
echo "ok: keyboard install, log copied"

# A failed run: the box, then the end of the program with a non-zero status.
game=$(lay_game failing)
rm "$game/sprites/weapon.spr"
"$game/kolvex-installer" &
pid=$!
win=$(wait_window Form1)
click_button "$win" 96
box=$(wait_window "Kolvex Mod Installer")
sleep 0.3
import -window root "$out/e2e-fltk-failure.png"
xdotool windowfocus --sync "$box"
xdotool key Return
wait_exit "$pid"
[ "$exit_status" != 0 ] || fail "a failed run must end the program with a non-zero status"
[ -f "$game/Kolvex Mod Backup/gui_global.spr" ] || fail "the first copy should have been made"
cmp "$game/sprites/gui_global.spr" "$sample/sprites/gui_global.spr"
echo "ok: failure box, exit status $exit_status"
