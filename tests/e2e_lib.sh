# Helpers for the end-to-end tests: a virtual display of their own, game
# folders, and driving a window with xdotool as a player would.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
work=$(mktemp -d)
KOLVEX_CLEANUPS+=('rm -rf "$work"')
fail() { echo "FAIL: $*" >&2; exit 1; }
# Each wait ends as soon as what it waits for happens; the bound only keeps
# a slow, busy machine (two cores, Wine starting up) from failing it.
wait_steps=$((${KOLVEX_WAIT_SECONDS:-120} * 10))
lightning=$'Lightning   weldbeam    0   0   128 32  @anim=tex1x4\r\n'  # the last line a run writes

# The command line's logs, one line each (LF between them), as the tests
# compare them.
lines() { local IFS=$'\n'; echo "$*"; }
present="Armada2.exe is present in program folder"
fresh=$(lines "$present" "Created backup folder" "Starting backup" "Completed backup" "Written to tech1.tt" \
  "Written to fulltech.tt" "Written to gui_global.spr" "Written to weapon.spr")
already=$(lines "$present" "Starting backup" "Completed backup" "Already written to tech1.tt" \
  "Already written to fulltech.tt" "Already written to gui_global.spr" "Already written to weapon.spr")
removed=$(lines "$present" "Removed from tech1.tt" "Removed from fulltech.tt" "Removed from gui_global.spr" \
  "Removed from weapon.spr" "Completed uninstall")

# Starts the program in the background (through Wine for an .exe) from the
# folder given; it is ended with the script. Sets pid.
start_program() {  # FROM_FOLDER PROGRAM [ARGUMENT...]
  local from=$1
  shift
  if [[ $1 == *.exe ]]; then
    (cd "$from" && exec wine "$@") &
  else
    (cd "$from" && exec "$@") &
  fi
  pid=$!
  end_with_script "$pid"
}

# Puts a copy of PROGRAM where every user may run it, in this test's own
# folder (the checkout may lie where only its owner may enter), and the
# sanitizers' suppressions beside it, and points `program` and
# LSAN_OPTIONS there. A run as another user then depends on nothing in the
# checkout.
reach_program() {  # PROGRAM
  local bin="$work/bin"
  mkdir -p "$bin"
  chmod 755 "$work" "$bin"
  cp "$1" "$bin/"
  program="$bin/$(basename "$1")"
  chmod 755 "$program"
  if [ -n "${LSAN_OPTIONS:-}" ]; then
    cp "$KOLVEX_ROOT/tests/lsan.supp" "$bin/"
    chmod 644 "$bin/lsan.supp"
    export LSAN_OPTIONS="${LSAN_OPTIONS//$KOLVEX_ROOT\/tests\/lsan.supp/$bin/lsan.supp}"
  fi
}

# Lays a game folder NAME and another beside it, starts PROGRAM from /
# with the first's copy, and once its window is there renames the first
# folder to NAME-renamed and links the other at its old name, then presses
# Begin Install. Sets game (the old name), other_game, win and pid.
press_after_the_game_folder_moved() {  # NAME PROGRAM
  game=$(lay_game "$1" "$2")
  other_game=$(lay_game "$1-other" "$2")
  start_program / "$game/$(basename "$2")"
  win=$(wait_window Form1)
  mv "$game" "$game-renamed"
  ln -s "$other_game" "$game"
  click_button "$win" 96
}

# Makes a system user for the test, unless there is one of that name. (Other
# tests make it too, maybe at this moment: useradd then fails, or finds the
# user database locked, and the user is there soon.)
ensure_user() {  # NAME
  for _ in $(seq 50); do
    id "$1" >/dev/null 2>&1 && return
    useradd --system --no-create-home --shell /usr/sbin/nologin "$1" 2>/dev/null || sleep 0.2
  done
  id "$1" >/dev/null || fail "no user $1 could be made"
}

# Lays a game folder with the program in it under the given name; prints its path.
lay_game() {  # NAME PROGRAM
  local game="$work/$1"
  mkdir -p "$game"
  cp -r "$sample"/. "$game"/
  cp "$2" "$game/"
  echo "$game"
}

wait_file_ends_with() {  # FILE TEXT
  for _ in $(seq "$wait_steps"); do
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

# Waits until every target holds its original bytes again.
wait_uninstalled() {  # GAME
  for _ in $(seq "$wait_steps"); do
    cmp -s "$1/sprites/weapon.spr" "$sample/sprites/weapon.spr" && break
    sleep 0.1
  done
  for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do
    cmp "$1/$f" "$sample/$f" || fail "$f is not back as it was"
  done
  [ "$(ls "$1/Kolvex Mod Backup" | wc -l)" -eq 4 ] || fail "the backups should stay"
}

wait_exit() {  # PID; sets exit_status (call it in this shell, not in $(...))
  for _ in $(seq "$wait_steps"); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "the program did not end"
  exit_status=0
  wait "$1" || exit_status=$?
}

# Another installer at work on GAME, as flock(1) on armada2.exe: holds the
# game's lock until release_game (or the bound), and returns once it has it.
hold_game() {  # GAME
  rm -f "$work/release"
  flock -x "$1/armada2.exe" bash -c 'for _ in $(seq "$1"); do [ -e "$0" ] && exit; sleep 0.1; done' \
    "$work/release" "$wait_steps" </dev/null >/dev/null 2>&1 &  # no pipe of the test's kept open
  end_with_script "$!"
  for _ in $(seq "$wait_steps"); do
    flock -n -x "$1/armada2.exe" true 2>/dev/null || return 0
    sleep 0.05
  done
  fail "the other installer never took the game"
}
release_game() { touch "$work/release"; }

# The visible top-level windows, one id a line.
visible_windows() { xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | sort; }

# Runs the xdotool command that opens a menu, then waits until a window that
# was not there before shows (a menu has no title to wait for), and a moment
# more for it to be drawn and take keys.
open_menu() {  # XDOTOOL_ARGUMENT...
  local before
  before=$(visible_windows)
  xdotool "$@"
  for _ in $(seq "$wait_steps"); do
    [ -n "$(comm -13 <(echo "$before") <(visible_windows))" ] && { sleep 0.5; return 0; }
    sleep 0.1
  done
  fail "no menu showed"
}
