#!/usr/bin/env bash
# End to end: the built kolvex-installer copied into a fresh copy of the
# sample game folder, started on its own Xvfb, driven with mouse and keyboard
# like a player, then the files checked byte for byte. Screenshots go to OUT.
# Usage: e2e_fltk.sh INSTALLER SAMPLE_GAME OUT_DIR CLOSE_WINDOW
set -euo pipefail
installer=$1 sample=$2 out=$3 close_window=$4
mkdir -p "$out"
source "$(dirname "$0")/e2e_lib.sh"

for dpi in 96 192; do
  start_xvfb "$dpi"

  # Mouse: click Begin Install, look, close the window (Escape does nothing).
  game=$(lay_game "mouse-$dpi" "$installer")
  start_program / "$game/kolvex-installer"  # not started from its own folder
  win=$(wait_window Form1)
  geometry=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p')
  want="$((2655 * dpi / 1440))x$((5250 * dpi / 1440))"
  [ "$geometry" = "$want" ] || fail "window is $geometry at $dpi dpi, want $want"
  import -window root "$out/e2e-fltk-start-$dpi.png"
  click_button "$win" "$dpi"
  wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
  sleep 0.3
  import -window "$win" "$out/e2e-fltk-$dpi.png"
  # The window carries the program's own icon (32 x 32), not none.
  xprop -id "$win" _NET_WM_ICON | grep -q "Icon (32 x 32)" || fail "the window has no icon of its own"
  check_installed "$game"
  xdotool mousemove --window "$win" 5 5 key Escape
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "Escape closed the window, and the log with it"
  "$close_window" "$win"
  wait_exit "$pid"
  [ "$exit_status" = 0 ] || fail "closing the window should end the program cleanly ($exit_status)"
  echo "ok: mouse install at $dpi dpi"
done

# Keyboard only: Tab to the button, Enter presses it; in out, Ctrl+A and
# Ctrl+C copy the log to the clipboard.
start_xvfb 96
game=$(lay_game keyboard "$installer")
start_program "$game" "$game/kolvex-installer"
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
"$close_window" "$win"
wait_exit "$pid"
[ "$exit_status" = 0 ] || fail "closing the window should end the program cleanly ($exit_status)"
echo "ok: keyboard install, log copied"

# Started through a link in another game folder: it installs into the
# folder of the link, and leaves the one its real file sits in alone.
real_game=$(lay_game linked-real "$installer")
game=$(lay_game linked-here "$installer")
rm "$game/kolvex-installer"
ln -s "$real_game/kolvex-installer" "$game/kolvex-installer"
start_program / "$game/kolvex-installer"
win=$(wait_window Form1)
click_button "$win" 96
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
[ ! -e "$real_game/Kolvex Mod Backup" ] || fail "installed into the folder the link points into"
cmp "$real_game/sprites/weapon.spr" "$sample/sprites/weapon.spr"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: started through a link, installed where the link is"

# The game folder renamed while the window is open, and another game linked
# at its old name: a press works on the folder the program stands in, under
# its new name, never on whatever took its old one.
press_after_the_game_folder_moved moving "$installer"
wait_file_ends_with "$game-renamed/sprites/weapon.spr" "$lightning"
check_installed "$game-renamed"
[ ! -e "$other_game/Kolvex Mod Backup" ] || fail "installed into the game linked at the folder's old name"
cmp "$other_game/sprites/weapon.spr" "$sample/sprites/weapon.spr"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: the game folder renamed with the window open: a press installs where the program stands now"

# Uninstall from the context menu: by Shift+F10 and by a right-click on the
# form; the item asks, Yes (the default) takes the mod out.
for how in keyboard mouse; do
  game=$(lay_game "uninstall-$how" "$installer")
  "$game/kolvex-installer" --install >/dev/null
  start_program "$game" "$game/kolvex-installer"
  win=$(wait_window Form1)
  xdotool windowfocus --sync "$win"
  if [ "$how" = keyboard ]; then
    open_menu key shift+F10
    import -window root -crop 400x420+0+0 "$out/e2e-fltk-menu-$how.png"
    xdotool key Return  # opened from the keyboard, its first item is selected
  else
    open_menu mousemove --window "$win" 88 8 click 3  # on Label1
    import -window root -crop 400x420+0+0 "$out/e2e-fltk-menu-$how.png"
    xdotool key Down Return
  fi
  box=$(wait_window "Kolvex Mod Installer")
  import -window root -crop 640x420+0+0 "$out/e2e-fltk-uninstall-question.png"
  xdotool windowfocus --sync "$box"
  xdotool key Return
  wait_uninstalled "$game"
  sleep 0.3
  import -window "$win" "$out/e2e-fltk-uninstalled-$how.png"
  "$close_window" "$win"
  wait_exit "$pid"
  [ "$exit_status" = 0 ] || fail "closing the window after an uninstall should end the program cleanly"
  echo "ok: uninstall from the context menu ($how)"
done

# While another installer holds the game (flock(1) on armada2.exe here), a
# press says so in out and the window stays drawn; then the run finishes.
game=$(lay_game waiting "$installer")
hold_game "$game"
start_program "$game" "$game/kolvex-installer"
win=$(wait_window Form1)
click_button "$win" 96
sleep 1  # drawn
import -window "$win" "$out/e2e-fltk-waiting.png"
[ ! -e "$game/Kolvex Mod Backup" ] || fail "the run went on while another held the game"
release_game
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: a run that waits for another says so, then finishes"

# An argument that is no option (a file dropped on the program): the window
# opens as always.
game=$(lay_game dropped "$installer")
start_program "$game" "$game/kolvex-installer" "$game/techtree/tech1.tt"
win=$(wait_window Form1)
click_button "$win" 96
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: a dropped file opens the window"

# A failed run: the box, then the end of the program with a non-zero status.
game=$(lay_game failing "$installer")
rm "$game/sprites/weapon.spr"
start_program "$game" "$game/kolvex-installer"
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

# Root's window (a player's sudo) on the player's game folder: the press
# takes the player's rights, and what it makes is the player's.
if [ "$(id -u)" -eq 0 ]; then
  player=kolvex-player
  for _ in $(seq 50); do
    id "$player" >/dev/null 2>&1 && break
    useradd --system --no-create-home --shell /usr/sbin/nologin "$player" 2>/dev/null || sleep 0.2
  done
  # (After the press the program is the player's: it may read nothing in
  # the checkout, the sanitizers' suppressions included.)
  reach_program "$installer"
  game=$(lay_game as-root "$installer")
  chown -R "$player:" "$game"
  start_program "$game" "$game/kolvex-installer"
  win=$(wait_window Form1)
  click_button "$win" 96
  wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
  check_installed "$game"
  strays=$(find "$game" ! -user "$player")
  [ -z "$strays" ] || fail "root's window left files that are not the player's: $strays"
  "$close_window" "$win"
  wait_exit "$pid"
  [ "$exit_status" = 0 ] || fail "closing root's window should end the program cleanly ($exit_status)"
  echo "ok: root's window on the player's game works with the player's rights"
else
  echo "SKIP: root's window on the player's game (needs root)"
fi
