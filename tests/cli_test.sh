#!/usr/bin/env bash
# The command line on real game folders: output, errors and exit status of
# --install, --uninstall, --help, --version and usage errors; the Linux
# program with no display.
# Usage: cli_test.sh PROGRAM SAMPLE_GAME   (a .com or .exe runs under Wine)
set -euo pipefail
program=$(readlink -f "$1") sample=$2
source "$(dirname "$0")/e2e_lib.sh"
run=("$program")
native() { echo "$1"; }
if [[ $program == *.com || $program == *.exe ]]; then
  run=(wine "$program")
  # Drive Z: is /. (winepath -w would drop a name's trailing dot or space.)
  native() { local path=$1; echo "Z:${path//\//\\}"; }
else
  unset DISPLAY  # a command needs none
fi
# Wine keeps its display: Windows always has a desktop, and a Wine program
# started with none can start the prefix's desktop process without a display
# driver, so that every window another test makes in the prefix meanwhile
# fails.

# Runs the program with the given arguments; sets status, out and err
# (line ends as on Linux).
call() {
  status=0
  "${run[@]}" "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
expect() {  # STATUS OUT ERR-PATTERN WHAT
  [ "$status" = "$1" ] || fail "$4: exit status $status, want $1 (stderr: $err)"
  [ "$out" = "$2" ] || fail "$4: printed: $out"
  [[ $err =~ $3 ]] || fail "$4: stderr: $err"
  echo "ok: $4"
}
nothing=$(lines "$present" "Nothing to remove from tech1.tt" "Nothing to remove from fulltech.tt" \
  "Nothing to remove from gui_global.spr" "Nothing to remove from weapon.spr" "Completed uninstall")

call --help
[ "$status" = 0 ] && [[ $out == "Usage: kolvex-installer --install [GAME_FOLDER]"* ]] || fail "--help: $status $out"
echo "ok: --help"
call --version
expect 0 "Kolvex Mod Installer $(sed -n 's/^project(KolvexModInstaller VERSION \([0-9.]*\).*/\1/p' "$KOLVEX_ROOT/CMakeLists.txt")" '^$' "--version"

# A mistyped or unknown option is a usage error, never the window (which
# would wait for a person, then report success).
call --instal
expect 2 "" '^kolvex-installer: unknown option --instal \(see --help\)' "an unknown option is a usage error"
call -x "$work"
expect 2 "" '^kolvex-installer: unknown option -x ' "a short unknown option is a usage error"
# Bytes a terminal would act on (ESC sequences that recolour or retitle it,
# a C1 control, a line break) are printed as escapes, on one line: the
# last of each range too (DEL, U+009F), and the first C1 control (U+0080).
call --ins$'\033[31m\033]0;title\a\xc2\x9b\x7f\xc2\x80\xc2\x9f\n'tall
first=$(head -1 <<<"$err")
[ "$status" = 2 ] && [ "$first" = 'kolvex-installer: unknown option --ins\033[31m\033]0;title\007\302\233\177\302\200\302\237\ntall (see --help)' ] ||
  fail "an option with control bytes: $status: $(cat -A <<<"$first")"
! LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' <<<"$err" || fail "the error printed a control byte raw: $(cat -A "$work/err")"
echo "ok: control bytes in an argument are printed as escapes, on one line"
call -h
[ "$status" = 0 ] && [[ $out == "Usage: kolvex-installer --install [GAME_FOLDER]"* ]] || fail "-h: $status $out"
echo "ok: -h is --help"
if [ ${#run[@]} = 2 ]; then
  call '/?'
  [ "$status" = 0 ] && [[ $out == "Usage: kolvex-installer --install [GAME_FOLDER]"* ]] || fail "/?: $status $out"
  echo "ok: /? is --help"
  call /instal
  expect 2 "" '^kolvex-installer: unknown option /instal ' "an unknown /option is a usage error"
else
  # With no display, a start that needs the window says so in one line.
  for start in "" "$work/a-dropped-file.txt"; do
    call $start
    [ "$status" = 1 ] || fail "a window start with no display: status $status"
    [ "$(wc -l <<<"$err")" = 1 ] && [[ $err == *"--install"* && $err == *"--help"* ]] ||
      fail "a window start with no display said: $err"
  done
  echo "ok: with no display, a window start says so in one line and names --install and --help"
fi

game=$(lay_game cli "$program")
call --install "$(native "$game")" extra
expect 2 "" '^kolvex-installer: --install takes at most one GAME_FOLDER' "an extra argument is a usage error"
call --uninstall "$(native "$work/nowhere")"
expect 2 "" '^kolvex-installer: no such folder: ' "a folder that does not exist is a usage error"

call --install "$(native "$game")"
expect 0 "$fresh" '^$' "--install GAME_FOLDER"
check_installed "$game"
call --install "$(native "$game")"
expect 0 "$already" '^$' "--install again"
call --uninstall "$(native "$game")"
expect 0 "$removed" '^$' "--uninstall GAME_FOLDER"
for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do cmp "$game/$f" "$sample/$f"; done
call --uninstall "$(native "$game")"
expect 0 "$nothing" '^$' "--uninstall of a game without the mod"

# GAME_FOLDER defaults to the program's own folder, wherever it is started from.
in_game=("${run[@]}")
in_game[${#in_game[@]} - 1]="$game/$(basename "$program")"
(cd / && "${in_game[@]}" --install >"$work/out" 2>"$work/err") || fail "--install in the program's folder failed: $(cat "$work/err")"
check_installed "$game"
echo "ok: --install with no GAME_FOLDER works on the program's own folder"

empty="$work/empty"
mkdir -p "$empty"
call --install "$(native "$empty")"
expect 3 "Armada2.exe is not present in progrm folder. Aborting" '^$' "no armada2.exe: status 3"

broken=$(lay_game cli-broken "$program")
rm "$broken/sprites/weapon.spr"
call --install "$(native "$broken")"
expect 1 "$(lines "$present" "Created backup folder" "Starting backup")" \
  '^Error 53: File not found: .*weapon\.spr; no game file was changed$' \
  "a failed install: status 1 and the error on stderr, saying that no game file was changed"
if [ ${#run[@]} = 1 ]; then  # Windows names hold no control bytes
  odd=$(lay_game $'cli-\033[31mred\033]0;title\a\nname' "$program")
  rm "$odd/sprites/weapon.spr"
  call --install "$odd"
  [ "$status" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] &&
    [[ $err == "Error 53: File not found: "*'/cli-\033[31mred\033]0;title\007\nname/sprites/weapon.spr; no game file was changed' ]] ||
    fail "a game folder with control bytes in its name: $status: $(cat -A "$work/err")"
  echo "ok: a game folder whose name holds control bytes is named in one line, its bytes as escapes"
  # An armada2.exe that cannot be opened for writing (root: chattr +i, which
  # the system refuses with EPERM; a user: mode 0444, EACCES): the run has
  # no lock the twin sees, says so, and installs.
  readonly_exe=$(lay_game cli-readonly-exe "$program")
  nolock="No lock on this game folder that the Linux and the Windows installer both see (armada2.exe cannot be opened for writing): run one installer at a time"
  if [ "$(id -u)" = 0 ]; then
    if chattr +i "$readonly_exe/armada2.exe" 2>/dev/null; then
      KOLVEX_CLEANUPS+=("chattr -i '$readonly_exe/armada2.exe'")
      how="immutable (EPERM)"
    else
      how=
      echo "SKIP: an immutable armada2.exe: this file system has no chattr +i"
    fi
  else
    chmod 0444 "$readonly_exe/armada2.exe"
    how="mode 0444 (EACCES)"
  fi
  if [ -n "$how" ]; then
    call --install "$readonly_exe"
    expect 0 "$(lines "$present" "$nolock" "Created backup folder" "Starting backup" "Completed backup" \
      "Written to tech1.tt" "Written to fulltech.tt" "Written to gui_global.spr" "Written to weapon.spr")" '^$' \
      "an armada2.exe that cannot be opened for writing, $how: no shared lock, said, and the install"
    check_installed "$readonly_exe"
  fi
fi

# A long read on a terminal (every read of the file slowed down by strace:
# the scan of a weapon.spr of 24 MB takes some seconds): standard error
# shows how far it is, on one line rewritten in place and gone again before
# the next line; through a pipe, nothing of it.
if [ ${#run[@]} = 1 ]; then
  slow=$(lay_game cli-slow "$program")
  { head -c 24000000 /dev/zero | tr '\0' 'x'; printf '\r\n'; } >>"$slow/sprites/weapon.spr"
  slowly=(strace -f -qq -o /dev/null -e trace=pread64 -e inject=pread64:delay_exit=40000)
  # (No leak check under strace, which LeakSanitizer cannot work under.)
  unleaked=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
  ASAN_OPTIONS=$unleaked KOLVEX_RUN="${slowly[*]} '$program' --install '$slow'" script -qec 'eval "$KOLVEX_RUN"' "$work/typescript" \
    >/dev/null </dev/null || fail "the slow install on a terminal failed: $(cat -A "$work/typescript" | tail -5)"
  typed=$(cat "$work/typescript")
  grep -q $'\rkolvex-installer: weapon.spr [0-9]\\{1,3\\}%' <<<"$typed" ||
    fail "a long read on a terminal showed no progress: $(cat -A "$work/typescript" | tail -12)"
  # Each log line after it starts on a clean line: the progress is blanked first.
  grep -q $'%[ ]*\r[ ]*\r' <<<"$typed" || fail "the progress line was not taken away: $(cat -A "$work/typescript" | tail -12)"
  grep -q "Written to weapon.spr" <<<"$typed" || fail "the slow install on a terminal: $(tail -3 "$work/typescript")"
  slow=$(lay_game cli-slow-piped "$program")
  { head -c 24000000 /dev/zero | tr '\0' 'x'; printf '\r\n'; } >>"$slow/sprites/weapon.spr"
  status=0
  ASAN_OPTIONS=$unleaked "${slowly[@]}" "$program" --install "$slow" >"$work/out" 2>"$work/err" </dev/null || status=$?
  [ "$status" = 0 ] && [ ! -s "$work/err" ] || fail "a long install through a pipe: status $status, stderr: $(cat -A "$work/err")"
  echo "ok: a long read shows its progress on a terminal, in place, and nothing of it through a pipe"
fi

# Folder arguments that a shell or a script may well hand over.
call --install ""
expect 2 "" '^kolvex-installer: --install takes a GAME_FOLDER that is not empty' "an empty folder argument is a usage error"
call --install --uninstall
expect 2 "" '^kolvex-installer: one action at a time: --install or --uninstall' "two actions are a usage error"
# Scripts' habits: options stand before or after the folder, and -- ends
# them, so that a folder whose name starts with - can be named.
after=$(lay_game cli-option-after "$program")
call "$(native "$after")" --install
expect 0 "$fresh" '^$' "an option after GAME_FOLDER"
check_installed "$after"
dashed=$(lay_game cli-dashed/-g "$program")
status=0
(cd "$work/cli-dashed" && "${run[@]}" --install -- -g >"$work/out" 2>"$work/err") || status=$?
out=$(tr -d '\r' <"$work/out")
err=$(tr -d '\r' <"$work/err")
expect 0 "$fresh" '^$' "a GAME_FOLDER that starts with - after --"
check_installed "$dashed"
call -- "$(native "$after")"
expect 2 "" '^kolvex-installer: no action: --install or --uninstall' "a GAME_FOLDER with no action is a usage error"
call --uninstall "$(native "$after")" --help
[ "$status" = 0 ] && [[ $out == "Usage: kolvex-installer --install [GAME_FOLDER]"* ]] || fail "--help after others: $status $out"
echo "ok: --help anywhere shows the usage"
if [ ${#run[@]} = 1 ]; then
  # ".." after a symlinked folder is what the system makes of it: lnk/.. is
  # real, not the folder lnk stands in. A decoy game where the text would lead.
  mkdir -p "$work/dots/real/sub"
  ln -s real/sub "$work/dots/lnk"
  meant=$(lay_game dots/real/game "$program")
  decoy=$(lay_game dots/game "$program")
  (cd "$work/dots" && "$program" --install lnk/../game >"$work/out" 2>"$work/err") ||
    fail "--install lnk/../game: $(cat "$work/err")"
  check_installed "$meant"
  for f in techtree/tech1.tt sprites/weapon.spr; do cmp "$decoy/$f" "$sample/$f" || fail "the decoy's $f changed"; done
  [ ! -e "$decoy/Kolvex Mod Backup" ] || fail "a backup folder in the decoy"
  # The program itself started by such a path works on the folder it is in.
  meant=$(lay_game dots2/real/game "$program")
  mkdir -p "$work/dots2/real/sub"
  ln -s real/sub "$work/dots2/lnk"
  (cd "$work/dots2" && lnk/../game/"$(basename "$program")" --install >"$work/out" 2>"$work/err") ||
    fail "lnk/../game/kolvex-installer --install: $(cat "$work/err")"
  check_installed "$meant"
  echo "ok: .. after a symlinked folder, in an argument and in the program's own path, is the system's"
  # A backslash is a letter in a Linux name: "Armada\" is its own folder.
  slashed=$(lay_game 'Armada\' "$program")
  plain=$(lay_game Armada "$program")
  call --install "$slashed"
  expect 0 "$fresh" '^$' "a folder whose name ends in a backslash (Linux)"
  check_installed "$slashed"
  [ ! -e "$plain/Kolvex Mod Backup" ] || fail "--install 'Armada\\' installed into Armada"
else
  # A trailing dot or space is part of a folder's name, and CON is a folder
  # here, never a device.
  for name in "Armada 2." "Armada 2 " "CON"; do
    odd=$(lay_game "odd/$name" "$program")
    sibling=$(lay_game "odd/Armada 2" "$program")
    call --install "$(native "$odd")"
    expect 0 "$fresh" '^$' "a game folder named '$name'"
    check_installed "$odd"
    [ "$name" = CON ] || [ ! -e "$sibling/Kolvex Mod Backup" ] || fail "'$name' installed into its sibling"
    # The uninstall's rewrite (another mod's line after ours) goes there too.
    printf 'Hornet.odf 1            //Other mod\r\n' >>"$odd/techtree/tech1.tt"
    call --uninstall "$(native "$odd")"
    [ "$status" = 0 ] || fail "the uninstall in '$name': status $status ($err)"
    printf 'Hornet.odf 1            //Other mod\r\n' | cat "$sample/techtree/tech1.tt" - | cmp - "$odd/techtree/tech1.tt"
    cmp "$sibling/techtree/tech1.tt" "$sample/techtree/tech1.tt" || fail "the uninstall in '$name' wrote its sibling"
    rm -rf "$work/odd"
  done
fi

# What the program starts with is its own to mend, never the test's: each
# run below is started with SIGXFSZ and SIGPIPE at their defaults
# (env --default-signal), whatever this script inherited.
surround=(env --default-signal=XFSZ,PIPE)

# Closed standard descriptors: the first file a run opens would take number
# 1 or 2 and get the log. The player copied one original back first, so that
# the run both logs "Already written" and writes a file.
# Wine itself starts no program whose stdin and stdout are both closed (its
# loader's talk with its server breaks) and exits 0 without running it, so
# under Wine stdin stays open.
run_closed() {  # ARGUMENT...
  if [ ${#run[@]} = 2 ]; then
    # Wine starts nothing with stdin and stdout both closed, and with stdout
    # and stderr both closed its own loader ends in "Protocol error" with
    # status 0, whatever the program did: stdout alone is closed there.
    "${surround[@]}" "${run[@]}" "$@" >&- 2>"$work/closed.err"
  else
    "${surround[@]}" "${run[@]}" "$@" <&- >&- 2>&-
  fi
}
for restored in tech1.tt fulltech.tt; do
  closed=$(lay_game "cli-closed-$restored" "$program")
  call --install "$(native "$closed")"
  cp "$closed/Kolvex Mod Backup/$restored" "$closed/techtree/$restored"
  status=0
  run_closed --install "$(native "$closed")" || status=$?
  [ "$status" = 0 ] || fail "--install with stdin, stdout and stderr closed: status $status"
  check_installed "$closed"
  status=0
  run_closed --uninstall "$(native "$closed")" || status=$?
  [ "$status" = 0 ] || fail "--uninstall with stdin, stdout and stderr closed: status $status"
  for f in techtree/tech1.tt techtree/fulltech.tt sprites/gui_global.spr sprites/weapon.spr; do
    cmp "$closed/$f" "$sample/$f" || fail "$f after an uninstall with closed descriptors"
  done
done
echo "ok: closed stdin, stdout and stderr: the log lands in no game file"

# A file size limit (1 KiB) below what weapon.spr grows to: a failed write,
# error 61, and the file cut back to its original; never a death half-way
# through the block. With the limit gone, a rerun finishes and the uninstall
# gives back every original.
limited=$(lay_game cli-limited "$program")
for i in $(seq 20); do printf 'spr%02d     tex%02d    0   0   64  64 @pad=xxxxxxxxxxxxxxxxx\r\n' "$i" "$i"; done \
  >"$limited/sprites/weapon.spr"
truncate -s 1000 "$limited/sprites/weapon.spr"
printf '\r\n' >>"$limited/sprites/weapon.spr"
cp "$limited/sprites/weapon.spr" "$work/weapon.original"
# Under Wine the prefix's server is up first, outside the limit: a server
# that the limited run started would inherit it, and die at its first write
# past 1 KiB, taking the run with it.
if [ ${#run[@]} = 2 ]; then "${run[@]}" --version >/dev/null 2>&1 || true; fi
status=0
(ulimit -f 1 && exec "${surround[@]}" "${run[@]}" --install "$(native "$limited")" >"$work/out" 2>"$work/err") ||
  status=$?
err=$(tr -d '\r' <"$work/err")
[ "$status" = 1 ] || fail "a file size limit: status $status, want 1 (stderr: $err)"
[[ $err =~ ^Error\ 61:\ Disk\ full:\ .*weapon\.spr ]] || fail "a file size limit: stderr: $err"
cmp "$limited/sprites/weapon.spr" "$work/weapon.original" || fail "weapon.spr is not as it was after error 61"
call --install "$(native "$limited")"
[ "$status" = 0 ] || fail "a rerun after error 61: status $status ($err)"
cmp <(head -c 1002 "$limited/sprites/weapon.spr") "$work/weapon.original"
printf '#Lightning Beam\r\n%s' "$lightning" | cmp - <(tail -c +1003 "$limited/sprites/weapon.spr") ||
  fail "a rerun after error 61 left weapon.spr: $(tail -c +900 "$limited/sprites/weapon.spr" | od -c)"
call --uninstall "$(native "$limited")"
[ "$status" = 0 ] || fail "an uninstall after error 61: status $status ($err)"
cmp "$limited/sprites/weapon.spr" "$work/weapon.original" || fail "the uninstall did not give weapon.spr back"
echo "ok: a file size limit is error 61, the file as it was; a rerun and an uninstall finish"

# A file larger than all the memory the program may have (an address-space
# limit): an uninstall that must rewrite it streams it, and finishes. (A
# build whose start alone needs more than the limit, the sanitizers',
# cannot show it.)
if [ ${#run[@]} = 1 ] && prlimit --as=40000000 "$program" --version >/dev/null 2>&1; then
  big=$(lay_game cli-memory "$program")
  call --install "$big"
  head -c 64000000 /dev/zero | tr '\0' 'x' >>"$big/sprites/weapon.spr"
  printf '\r\n#Plasma\r\n' >>"$big/sprites/weapon.spr"
  cp "$big/sprites/weapon.spr" "$work/weapon.big"
  status=0
  prlimit --as=40000000 "$program" --uninstall "$big" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 0 ] || fail "an uninstall of a file larger than its memory: status $status ($(cat "$work/err"))"
  # The sample's bytes, then everything after the mod's 71 bytes.
  { cat "$sample/sprites/weapon.spr"; tail -c +$(($(wc -c <"$sample/sprites/weapon.spr") + 71 + 1)) "$work/weapon.big"; } |
    cmp - "$big/sprites/weapon.spr" || fail "an uninstall in little memory left weapon.spr wrong"
  echo "ok: a 64 MB file is rewritten under a 40 MB memory limit"
fi

# A reader that goes away early never stops a run half-way: the installer
# finishes and reports its own status.
piped=$(lay_game cli-piped "$program")
set +o pipefail
"${surround[@]}" "${run[@]}" --install "$(native "$piped")" 2>"$work/err" | head -1 >"$work/out"
statuses=("${PIPESTATUS[@]}")
set -o pipefail
[ "${statuses[0]}" = 0 ] || fail "--install | head -1: exit status ${statuses[0]} ($(cat "$work/err"))"
[ "$(tr -d '\r' <"$work/out")" = "$present" ] || fail "--install | head -1 printed: $(cat "$work/out")"
check_installed "$piped"
piped=$(lay_game cli-grep "$program")
"${surround[@]}" "${run[@]}" --install "$(native "$piped")" 2>"$work/err" | grep -q "Written to" ||
  fail "--install | grep -q found nothing"
check_installed "$piped"
echo "ok: a reader that closes early (head -1, grep -q) stops no run half-way"

if [ ${#run[@]} = 1 ]; then
  # While another installer holds the game (here flock(1) on armada2.exe), a
  # run shows its first line at once, says on stderr that it waits for its
  # turn (up to 30 s), and when it goes on; held for 3 s more, it then
  # finishes.
  held=$(lay_game cli-held "$program")
  hold_game "$held"
  "${run[@]}" --install "$held" >"$work/out" 2>"$work/err" &
  waiting=$!
  for _ in $(seq "$wait_steps"); do
    [ -s "$work/out" ] && break
    kill -0 "$waiting" 2>/dev/null || fail "the run ended, showing nothing while it waited: $(cat "$work/err")"
    sleep 0.1
  done
  [ "$(cat "$work/out")" = "$present" ] || fail "a waiting run showed: '$(cat "$work/out")' (each line as it happens)"
  waits="kolvex-installer: another Kolvex Mod Installer is at work on this game folder; waiting for it to finish (up to 30 seconds)"
  for _ in $(seq "$wait_steps"); do
    [ -s "$work/err" ] && break
    sleep 0.1
  done
  [ "$(cat "$work/err")" = "$waits" ] || fail "a waiting run said on stderr: '$(cat "$work/err")'"
  sleep 3
  kill -0 "$waiting" 2>/dev/null || fail "a wait of 3 s for the lock ended the run: $(cat "$work/err")"
  release_game
  status=0
  wait "$waiting" || status=$?
  [ "$status" = 0 ] || fail "a run that waited for the lock: status $status ($(cat "$work/err"))"
  [ "$(cat "$work/err")" = "$(lines "$waits" "kolvex-installer: the other installer has finished; going on")" ] ||
    fail "a run that waited said on stderr: '$(cat "$work/err")'"
  [ "$(cat "$work/out")" = "$fresh" ] || fail "a run that waited printed: $(cat "$work/out")"
  check_installed "$held"
  echo "ok: each line shows as it happens; a run waits for another to let go of the game, saying so on stderr"
fi

if [ ${#run[@]} = 2 ]; then
  # Ctrl+C to the console twin (SIGINT, which Wine hands to the console's
  # handlers, as Windows hands a Ctrl+C) while strace holds it at the flush
  # of its first copy (its second: the first is the game folder's, after the
  # backup folder is made): it stops as a kill would, says so, and exits
  # 130, never 0; the next run finishes.
  stopped=$(lay_game cli-stopped "$program")
  strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=5s:when=2 \
    wine "$program" --install "$(native "$stopped")" >"$work/out" 2>"$work/err" </dev/null &
  tracer=$!
  for _ in $(seq "$wait_steps"); do
    compgen -G "$stopped/Kolvex Mod Backup/~Kolvex partial copy*.tmp" >/dev/null && break
    sleep 0.1
  done
  sleep 0.3
  # The program's own process: the 64-bit loader starts a .com through
  # start.exe, which starts the program as another process.
  stopping=
  for candidate in $(pgrep -f cli-stopped); do
    [ "$(cat "/proc/$candidate/comm" 2>/dev/null)" = kolvex-installe ] && stopping=$candidate
  done
  [ -n "$stopping" ] || fail "Ctrl+C: no program to stop"
  kill -INT "$stopping"
  status=0
  wait "$tracer" || status=$?
  err=$(tr -d '\r' <"$work/err")
  [ "$status" = 130 ] || fail "Ctrl+C: exit status $status, want 130 (stderr: $err)"
  [[ $err == "kolvex-installer: stopped (Ctrl+C, Ctrl+Break or the console closed), as a kill would stop it; run it again to finish" ]] ||
    fail "Ctrl+C: stderr: $err"
  ! grep -q "Written to weapon.spr" "$work/out" || fail "Ctrl+C came after the run's end: $(cat "$work/out")"
  call --install "$(native "$stopped")"
  [ "$status" = 0 ] || fail "the run after Ctrl+C: status $status ($err)"
  check_installed "$stopped"
  echo "ok: Ctrl+C stops the console twin with status 130, saying so; the next run finishes"
  # cmd.exe hands a quoted folder that ends in a backslash over with a quote
  # at its end ("C:\Games\Armada 2\" becomes C:\Games\Armada 2"): the folder meant.
  namespaces=0
  quoted=$(lay_game "cli quoted" "$program")
  call --install "$(native "$quoted")\""
  expect 0 "$fresh" '^$' "a folder ending in a quote (a quoted path with a trailing backslash)"
  check_installed "$quoted"
  # A folder in the device namespace (\\.\Z:\...) and the long-path one
  # (\\?\Z:\...), as the system opens them both.
  for prefix in '\\.\' '\\?\'; do
    namespaces=$((namespaces + 1))
    spaced=$(lay_game "cli ns $namespaces" "$program")
    call --install "$prefix$(native "$spaced")"
    expect 0 "$fresh" '^$' "a folder named as $prefix$(native "$spaced")"
    check_installed "$spaced"
  done
  # Non-ASCII letters in what the console twin writes to a file: UTF-8.
  accented=$(lay_game "cli-Jeu été" "$program")
  rm "$accented/sprites/weapon.spr"
  call --install "$(native "$accented")"
  [ "$status" = 1 ] && grep -q "Jeu été" <<<"$err" || fail "non-ASCII letters in the error: $err"
  iconv -f UTF-8 -t UTF-8 "$work/err" >/dev/null || fail "the error is not UTF-8"
  echo "ok: non-ASCII letters come out as UTF-8"
fi
