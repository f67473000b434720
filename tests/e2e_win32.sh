#!/usr/bin/env bash
# End to end on Windows (Wine): the built kolvex-installer.exe copied into a
# fresh copy of the sample game folder, started with Wine on its own Xvfb,
# pressed with the mouse and with the keyboard, then the files checked byte
# for byte; a failed run shows its box and ends with exit code 1.
# Usage: e2e_win32.sh EXE SAMPLE_GAME OUT_DIR CLOSE_WINDOW   (WINEPREFIX from the environment)
# CLOSE_WINDOW asks a window to close as a window manager does (WM_DELETE_WINDOW):
# a key like Alt+F4 can be lost while Wine is busy.
set -euo pipefail
exe=$1 sample=$2 out=$3 close_window=$4
mkdir -p "$out"
source "$(dirname "$0")/e2e_lib.sh"
tests_display=${DISPLAY:-}
start_xvfb 96
# The prefix's desktop process draws on the display of the program that
# started it. This test runs alone (RUN_SERIAL) on a display of its own, so
# it ends what runs in the prefix when it starts and when it ends: no desktop
# of the other tests' display serves its windows, and none of its own, whose
# display goes with the test, serves theirs.
wineserver -k 2>/dev/null || true
wineserver -w
KOLVEX_WINEPREFIXES+=("$WINEPREFIX")
# ... and starts the server again for the tests after it, as the test run
# started it (its services holding no test's output), on their display.
KOLVEX_CLEANUPS+=("wineserver -w; DISPLAY='$tests_display' start_wine_server")

# Mouse: click Begin Install, look, close.
game=$(lay_game mouse "$exe")
start_program / "$game/kolvex-installer.exe"  # not started from its own folder
win=$(wait_window Form1)
click_button "$win" 96
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
sleep 0.5
import -window root -crop 400x420+0+0 "$out/e2e-win32.png"
check_installed "$game"
# The window carries the program's own icon (Wine hands it to X as the
# window's icon), not the generic one.
xprop -id "$win" _NET_WM_ICON > "$work/icon.txt" 2>&1 || true
grep -q "Icon (32 x 32)" "$work/icon.txt" || fail "the window has no icon of its own: $(head -c 200 "$work/icon.txt")"
"$close_window" "$win"
wait_exit "$pid"
[ "$exit_status" = 0 ] || fail "closing the window should end the program cleanly ($exit_status)"
echo "ok: mouse install under Wine"

# Keyboard only: Tab to out and back to the button, Enter presses it.
game=$(lay_game keyboard "$exe")
start_program "$game" "$game/kolvex-installer.exe"
win=$(wait_window Form1)
xdotool windowfocus --sync "$win"
xdotool key Tab Tab Return
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
# A second press with Space, which must happen to pass: weapon.spr is put
# back as it was first, so the press has to write its lines again.
cp "$sample/sprites/weapon.spr" "$game/sprites/weapon.spr"
xdotool key space
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: keyboard install under Wine"

# Uninstall from the context menu, by a right-click on the form and by
# Shift+F10: the item asks, Yes takes the mod out.
for how in mouse keyboard out; do
  game=$(lay_game "uninstall-$how" "$exe")
  wine "$game/kolvex-installer.exe" --install >/dev/null
  start_program "$game" "$game/kolvex-installer.exe"
  win=$(wait_window Form1)
  xdotool windowfocus --sync "$win"
  if [ "$how" = out ]; then
    # In the output box: its own menu, the edit commands and the item last.
    open_menu mousemove --window "$win" 80 260 click 3
    import -window root -crop 400x520+0+0 "$out/e2e-win32-menu-out.png"
    xdotool key Up Return  # from none selected, Up selects the last item
  elif [ "$how" = mouse ]; then
    open_menu mousemove --window "$win" 88 8 click 3  # on Label1
    import -window root -crop 400x420+0+0 "$out/e2e-win32-menu.png"
    xdotool mousemove --window "$win" 110 18 click 1  # the item, just below and right of the click
  else
    open_menu key shift+F10
    import -window root -crop 400x420+0+0 "$out/e2e-win32-menu-keyboard.png"
    xdotool key Return  # opened from the keyboard, its first item is selected
  fi
  box=$(wait_window "Kolvex Mod Installer")
  sleep 0.3
  import -window root "$out/e2e-win32-uninstall-question.png"
  xdotool mousemove --window "$box" 122 59 click 1  # Yes
  wait_uninstalled "$game"
  sleep 0.5
  "$close_window" "$win"
  wait_exit "$pid"
  [ "$exit_status" = 0 ] || fail "closing the window after an uninstall should end the program cleanly ($exit_status)"
  echo "ok: uninstall from the context menu under Wine ($how)"
done

# An argument that is no option (a file dropped on the exe): the window
# opens as always.
game=$(lay_game dropped "$exe")
start_program "$game" "$game/kolvex-installer.exe" "$(winepath -w "$game/techtree/tech1.tt" 2>/dev/null)"
win=$(wait_window Form1)
click_button "$win" 96
wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
check_installed "$game"
"$close_window" "$win"
wait_exit "$pid"
echo "ok: a dropped file opens the window under Wine"

# A failed run: the box, then the end of the program with exit code 1.
game=$(lay_game failing "$exe")
rm "$game/sprites/weapon.spr"
start_program "$game" "$game/kolvex-installer.exe"
win=$(wait_window Form1)
click_button "$win" 96
box=$(wait_window "Kolvex Mod Installer")
sleep 0.5
import -window root "$out/e2e-win32-failure.png"
xdotool windowfocus --sync "$box" key Return
wait_exit "$pid"
[ "$exit_status" = 1 ] || fail "a failed run must end the program with exit code 1 ($exit_status)"
cmp "$game/sprites/gui_global.spr" "$sample/sprites/gui_global.spr"
echo "ok: failure box, exit code $exit_status"

# A filtered administrator (the token Windows would give, said to the exe,
# which reads it only under Wine) on a game folder Windows refuses: the
# failure box offers to go on as administrator; Yes really starts the
# program elevated ("runas", which Wine starts at once, told it is elevated
# as Windows would make it), which walks the game as an elevated run does,
# opens its window and installs with no press; the first window ends with
# status 0. The games lie under drive C:, whose folders are the prefix
# owner's (755), so that the walk of the elevated instance passes where
# only the game says otherwise. Wine's elevated instance has the same Unix
# rights: the test lifts the refusal before Yes, as an administrator's
# rights would.
c_games="$WINEPREFIX/drive_c/kolvex-e2e-$$"
KOLVEX_CLEANUPS+=("chattr -R -i '$c_games' 2>/dev/null; chmod -R u+w '$c_games' 2>/dev/null; rm -rf '$c_games'")
lay_game_on_c() {  # NAME: a sample game with the exe, under drive C:
  mkdir -p "$c_games/$1"
  cp -r "$sample"/. "$c_games/$1"/
  cp "$exe" "$c_games/$1/"
  echo "$c_games/$1"
}
mkdir -p "$c_games"
probe="$c_games/probe"
mkdir "$probe"
if [ "$(id -u)" = 0 ]; then refuse=(chattr +i) allow=(chattr -i); else refuse=(chmod 555) allow=(chmod 755); fi
if "${refuse[@]}" "$probe" 2>/dev/null; then
  "${allow[@]}" "$probe"
  # Refused before Yes; the elevated instance's refusal, or its install.
  offer_and_say_yes() {  # GAME SCREENSHOT
    "${refuse[@]}" "$1"
    export KOLVEX_WINE_TOKEN=filtered
    start_program "$1" "$1/kolvex-installer.exe"
    unset KOLVEX_WINE_TOKEN
    win=$(wait_window Form1)
    first_pid=$pid
    click_button "$win" 96
    box=$(wait_window "Kolvex Mod Installer")
    sleep 0.5
    import -window root "$out/$2"
    [ ! -e "$1/Kolvex Mod Backup" ] || fail "the refused run made the backup folder"
    "${allow[@]}" "$1"
    xdotool windowfocus --sync "$box" key Return  # Yes, the box's first button
    wait_exit "$first_pid"
    [ "$exit_status" = 0 ] || fail "the first window should end cleanly once the elevated one has started ($exit_status)"
  }
  game=$(lay_game_on_c elevate)
  offer_and_say_yes "$game" e2e-win32-elevate-offer.png
  wait_file_ends_with "$game/sprites/weapon.spr" "$lightning"
  check_installed "$game"
  elevated=$(wait_window Form1)
  [ "$elevated" != "$win" ] || fail "the elevated instance opened no window of its own"
  "$close_window" "$elevated"
  unseen=0
  for _ in $(seq "$wait_steps"); do
    if xdotool search --onlyvisible --name '^Form1$' >/dev/null 2>&1; then unseen=0; else unseen=$((unseen + 1)); fi
    [ "$unseen" -lt 5 ] || break
    sleep 0.1
  done
  [ "$unseen" -ge 5 ] || fail "the elevated instance's window did not close"
  echo "ok: the offer's Yes starts the program elevated, which installs in its own window with no press"

  # The same where a folder of the game lets every user change it: the
  # first window cannot see it (it walks the game folder and the exe's path
  # alone), and the elevated instance refuses in its own window, changing
  # nothing.
  game=$(lay_game_on_c elevate-refused)
  chmod 777 "$game/sprites"
  offer_and_say_yes "$game" e2e-win32-elevate-offer-2.png
  refusal=$(wait_window "Kolvex Mod Installer")
  sleep 0.5
  import -window root "$out/e2e-win32-elevated-refusal.png"
  [ ! -e "$game/Kolvex Mod Backup" ] || fail "the elevated instance's refused run made the backup folder"
  cmp "$game/sprites/weapon.spr" "$sample/sprites/weapon.spr"
  # OK ends the elevated instance, as any failure box does. A key can be lost
  # while Wine is busy (the suite at work on every core): while the box is
  # still there, OK is pressed again every few seconds, within the bound. A
  # search made while windows go may find nothing once: gone is half a second
  # of seeing neither window.
  shown() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }  # TITLE
  xdotool windowfocus --sync "$refusal" key Return
  unseen=0
  for step in $(seq "$wait_steps"); do
    if shown Form1 || shown "Kolvex Mod Installer"; then unseen=0; else unseen=$((unseen + 1)); fi
    [ "$unseen" -lt 5 ] || break
    if [ $((step % 50)) = 0 ] && shown "Kolvex Mod Installer"; then
      xdotool windowfocus --sync "$refusal" key Return 2>/dev/null || true
    fi
    sleep 0.1
  done
  [ "$unseen" -ge 5 ] || fail "the elevated instance's refusal did not end it"
  echo "ok: the elevated instance walks the game as an elevated run and shows its refusal in its own box"
else
  echo "skip: no folder Windows refuses could be made here"
fi

# The game folder renamed while the window is open, and another game linked
# at its old name (Wine lets a running program's folder move): a press
# fails, saying so, and touches neither game.
press_after_the_game_folder_moved moving "$exe"
box=$(wait_window "Kolvex Mod Installer")
xdotool windowfocus --sync "$box" key Return
wait_exit "$pid"
[ "$exit_status" = 1 ] || fail "a press after the folder moved must fail ($exit_status)"
for g in "$game-renamed" "$other_game"; do
  [ ! -e "$g/Kolvex Mod Backup" ] || fail "a press after the folder moved installed into $g"
  cmp "$g/sprites/weapon.spr" "$sample/sprites/weapon.spr"
done
echo "ok: the game folder renamed with the window open: a press fails, touching neither game"
