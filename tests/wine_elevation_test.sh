#!/usr/bin/env bash
# The console twin under Wine with the token Windows would give: Wine shows
# none (every process claims to be elevated, and the program takes it as not
# elevated), so the test says it in KOLVEX_WINE_TOKEN, which the program
# reads only under Wine.
#   - A filtered administrator whose run Windows refuses: the error's exit
#     status, one more line naming a command prompt started as
#     administrator, no process started, nothing changed.
#   - The first window's hand-over option (--elevated) given to a run that
#     is not elevated: an unknown option (exit status 2), no window, nothing
#     changed.
#   - An elevated run, through Wine's real descriptors (made from Unix
#     modes): 755 folders pass; a 777 folder, another Unix user's folder, a
#     link on the way into a 777 folder and a target with a name outside the
#     targets are refused, naming them, with nothing changed; two targets
#     that are one file work, but not with a third name outside; without the token said, Wine's runs are as
#     they always were.
# Usage: wine_elevation_test.sh CONSOLE_PROGRAM SAMPLE_GAME   (WINEPREFIX from the environment)
set -euo pipefail
program=$1 sample=$2
source "$(dirname "$0")/e2e_lib.sh"
# Under the prefix's drive C:, whose folders are the prefix owner's, 755:
# what Windows shows above it is not Wine's.
base="$WINEPREFIX/drive_c/kolvex-elevation-$$"
KOLVEX_CLEANUPS+=("chattr -i '$base/refused' 2>/dev/null; chmod -R u+w '$base' 2>/dev/null; rm -rf '$base'")
mkdir -p "$base"
cp "$program" "$base/kolvex-installer.com"  # a path of its own, for the process check below
windows_base="C:\\kolvex-elevation-$$"

fresh() {  # NAME: a sample game under the base
  rm -rf "${base:?}/$1"
  mkdir -p "$base/$1"
  cp -r "$sample"/. "$base/$1"/
}
run() {  # TOKEN NAME: the twin on that game; sets status, out, err
  local token=$1 name=$2
  status=0
  env ${token:+KOLVEX_WINE_TOKEN=$token} WINEDEBUG=-all wine "$base/kolvex-installer.com" --install \
    "$windows_base\\$name" >"$work/out" 2>"$work/err" </dev/null || status=$?
  out=$(cat "$work/out")
  err=$(tr -d '\r' <"$work/err")
}
snapshot() { (cd "$base/$1" && find . -printf '%p %s %m\n' | sort && cat techtree/* sprites/*) | sha256sum; }
refused() {  # NAME WHAT...: the run was refused, naming each WHAT, and changed nothing
  local name=$1
  shift
  [ "$status" = 1 ] || fail "$name: exit status $status, want 1: $err"
  for want in "$@"; do grep -qF -- "$want" <<<"$err" || fail "$name: the error lacks '$want': $err"; done
  grep -qF "start the installer normally (not as administrator); nothing was changed" <<<"$err" ||
    fail "$name: the error does not say to start the installer normally: $err"
  [ "$(snapshot "$name")" = "$before" ] || fail "$name: the refused run changed something"
  [ ! -e "$base/$name/Kolvex Mod Backup" ] || fail "$name: the refused run made the backup folder"
}

# 1. The command line never elevates; it says how.
fresh refused
if [ "$(id -u)" = 0 ]; then
  chattr +i "$base/refused" 2>/dev/null || { echo "skip: the command line's refusal needs chattr here (root)"; skip_cli=1; }
else
  chmod 555 "$base/refused"
fi
before=$(snapshot refused)
if [ -z "${skip_cli:-}" ]; then
  run filtered refused
  [ "$status" = 1 ] || fail "a refused run exits $status, want 1: $err"
  grep -q "^Error 70: Permission denied: " <<<"$err" || fail "no error line: $err"
  grep -qF "run the command again from a command prompt started as administrator" <<<"$err" ||
    fail "no line saying how to run it as administrator: $err"
  [ "$(grep -c . <<<"$err")" = 2 ] || fail "want the error and one more line: $err"
  sleep 1
  ! pgrep -f "kolvex-elevation-$$" >/dev/null || fail "the command line started a process"
  run "" refused
  [ "$status" = 1 ] && ! grep -q "administrator" <<<"$err" || fail "Wine's own token: the error as it always was: $err"
  [ "$(snapshot refused)" = "$before" ] || fail "the refused command changed something"
  echo "ok: the command line refused by Windows exits 1, says how to run it as administrator, starts nothing"
fi
chattr -i "$base/refused" 2>/dev/null || true
chmod 755 "$base/refused"

# 2. Only an elevated run takes the first window's hand-over: from any other
# it is an unknown option, which opens no window and changes nothing (the
# twin sits in the game folder, which the hand-over would install into).
fresh handover
cp "$base/kolvex-installer.com" "$base/handover/"
before=$(snapshot handover)
for token in "" filtered standard; do
  status=0
  (cd "$base/handover" && env ${token:+KOLVEX_WINE_TOKEN=$token} WINEDEBUG=-all timeout 120 wine ./kolvex-installer.com \
    --elevated install 0 0 >"$work/out" 2>"$work/err" </dev/null) || status=$?
  err=$(tr -d '\r' <"$work/err")
  [ "$status" = 2 ] || fail "--elevated with the token '${token:-Wine's own}': exit status $status, want 2 (usage): $err"
  grep -qF "kolvex-installer: unknown option --elevated" <<<"$err" || fail "--elevated is no unknown option: $err"
  [ "$(snapshot handover)" = "$before" ] || fail "--elevated with the token '${token:-Wine's own}' changed the game"
done
echo "ok: the hand-over option from a run that is not elevated is an unknown option, and changes nothing"

# 3. An elevated run: 755 folders pass.
fresh plain
run elevated plain
[ "$status" = 0 ] || fail "an elevated run on 755 folders: $status: $err"
grep -qx "Written to weapon.spr" <<<"$(tr -d '\r' <<<"$out")" || fail "the elevated run did not install: $out"
echo "ok: an elevated run where only the run's own user and the system may change anything installs"

# At its start an elevated run asks the system to follow no junction that a
# standard user made: the redirection guard, by its own policy number (16;
# Wine's stub of it says what it was asked). A run that is not elevated does
# not ask.
for token in elevated filtered; do
  (cd / && env KOLVEX_WINE_TOKEN=$token WINEDEBUG=-all,fixme+process wine "$base/kolvex-installer.com" --version \
    >/dev/null 2>"$work/guard" </dev/null) || fail "--version with the token '$token' failed: $(cat "$work/guard")"
  asked=$(tr -d '\r' <"$work/guard" | grep -o 'SetProcessMitigationPolicy ([0-9]*,' || true)
  if [ "$token" = elevated ]; then
    [ "$asked" = "SetProcessMitigationPolicy (16," ] || fail "the elevated run asked for no redirection guard (policy 16): '$asked'"
  else
    [ -z "$asked" ] || fail "a run that is not elevated asked for a mitigation policy: $asked"
  fi
done
echo "ok: an elevated run asks for the redirection guard (policy 16) at its start; another run does not"

fresh open
chmod 777 "$base/open/sprites"
before=$(snapshot open)
run elevated open
refused open "$windows_base\\open\\sprites (Everyone may"
run "" open
[ "$status" = 0 ] || fail "the same folder with Wine's own token: $status: $err"
echo "ok: an elevated run refuses a folder every user may write, naming it; Wine's own token installs as always"

fresh link
mkdir -p "$base/elsewhere"
mv "$base/link/sprites" "$base/elsewhere/sprites"
chmod 777 "$base/elsewhere"
ln -s ../elsewhere/sprites "$base/link/sprites"
before=$(snapshot link)
run elevated link
refused link "$windows_base\\elsewhere (Everyone may"
echo "ok: a link on the way is followed, and the folder it leads into refused"

fresh linked
ln "$base/linked/sprites/weapon.spr" "$base/weapon-elsewhere.spr"
before=$(snapshot linked)
run elevated linked
refused linked "weapon.spr (it has 2 names (hard links)"
fresh twins
rm "$base/twins/techtree/fulltech.tt"
ln "$base/twins/techtree/tech1.tt" "$base/twins/techtree/fulltech.tt"
run elevated twins
[ "$status" = 0 ] || fail "tech1.tt and fulltech.tt as one file: $status: $err"
fresh triplets
rm "$base/triplets/techtree/fulltech.tt"
ln "$base/triplets/techtree/tech1.tt" "$base/triplets/techtree/fulltech.tt"
ln "$base/triplets/techtree/tech1.tt" "$base/tech-elsewhere.tt"
before=$(snapshot triplets)
run elevated triplets
refused triplets "tech1.tt (it has 3 names (hard links)"
echo "ok: a target with a name outside the targets is refused; two targets that are one file install, not with a third name"

if [ "$(id -u)" = 0 ]; then
  fresh theirs
  chown nobody "$base/theirs/techtree"
  before=$(snapshot theirs)
  run elevated theirs
  refused theirs "$windows_base\\theirs\\techtree (it belongs to ANONYMOUS LOGON"
  echo "ok: another Unix user's folder is refused, naming its owner as Wine shows it"
else
  echo "skip: another Unix user's folder needs root to make"
fi
echo "ok: wine elevation"
