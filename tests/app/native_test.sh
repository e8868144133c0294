#!/usr/bin/env bash
# The program's own start-up and commands in the real window, under a virtual
# display and a session bus of its own, HOME and the XDG folders in a
# temporary folder.
#   native_test.sh <kelp> <kelp-shell-probe>
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
probe=$(realpath "$2")
begin_run
start_openbox

# --- a relative KELP_STATE_DIR is ignored; the user's data folder is used.
use_home "$tmp/rel"
mkdir -p "$tmp/rel/cwd"
cd "$tmp/rel/cwd" || exit 1
KELP_STATE_DIR=relative/state start_kelp "$tmp/rel.log"
check "a relative state folder: the window opens" has_window
check "a relative state folder is ignored" test ! -e "$tmp/rel/cwd/relative"
check "the state lives under the user's data folder" wait_for 10 test -s "$XDG_DATA_HOME/dev.kelp.app/bridge-token"
close_kelp

# --- an absolute KELP_STATE_DIR is used as it stands, its folders created.
use_home "$tmp/abs"
export KELP_STATE_DIR=$tmp/abs/new/deeper/state
start_kelp "$tmp/abs.log"
check "an absolute state folder is created and used" wait_for 10 test -s "$KELP_STATE_DIR/bridge-token"
check "the state folder is private" test "$(stat -c %a "$KELP_STATE_DIR")" = 700
check "no state went to the user's data folder" test ! -e "$XDG_DATA_HOME/dev.kelp.app/bridge-token"

# --- a second copy on the same state folder but without the bus (so no
# handover) fails in setup: its text, status 1, and no window of its own ever.
(
  unset DBUS_SESSION_BUS_ADDRESS
  exec "$kelp" >"$tmp/in-use.out" 2>"$tmp/in-use.err"
) &
second=$!
most=0
while kill -0 "$second" 2>/dev/null; do
  n=$(kelp_windows | wc -l)
  [ "$n" -gt "$most" ] && most=$n
  sleep 0.05
done
wait "$second"
second_status=$?
check "a state folder in use: status 1" test "$second_status" -eq 1
check "a state folder in use: the text" test "$(head -n 1 "$tmp/in-use.err")" = \
  "Failed to setup app: the state folder $KELP_STATE_DIR is in use by another Kelp process"
check "a state folder in use: no second window showed" test "$most" -le 1
close_kelp

# --- autostart "1\n": a signed offer of a file on nginx finishes while the window runs.
downloading_user "$tmp/offer"
head -c 3145728 /dev/urandom >"$tmp/www/file.bin"
chmod -R a+rX "$tmp/www" "$tmp/offer"
start_nginx "$tmp" "$tmp/www"
start_kelp "$tmp/offer.log"
answer=$(offer "http://127.0.0.1:$nginx_port/file.bin")
echo "offer: $answer"
check "the signed offer is taken" test "$answer" = '{"id":1}'
done_file=$HOME/Fetched/file.bin
check "the offered file arrives in the desktop's Downloads folder" wait_for 60 test -f "$done_file"
check "with the file's bytes" wait_for 10 same_file "$done_file" "$tmp/www/file.bin"
check "and the window still runs" has_window
close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/offer.log"

# --- the newest list reaches the disk before the program ends, on a close of
# the window and on SIGTERM and SIGHUP, even while a slow disk holds the
# saver's write: every fsync of its thread takes 0.5 s (strace on that thread
# alone). The offer is added paused, so it is the only change. (SIGINT takes
# the same way, but a background job of a script starts with it ignored.)
slow_saver() {
  local tid=
  wait_for 30 sh -c "grep -qx kelp-saver /proc/$kelp_pid/task/*/comm 2>/dev/null" &&
    tid=$(grep -lx kelp-saver /proc/"$kelp_pid"/task/*/comm | head -n 1 | cut -d/ -f5)
  [ -n "$tid" ] || return 1
  strace -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_exit=500000 -p "$tid" &
  pids+=($!)
  wait_for 10 sh -c "grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$kelp_pid/task/$tid/status"
}
for how in close TERM HUP; do
  downloading_user "$tmp/exit-$how"
  rm "$KELP_STATE_DIR/bridge-autostart"
  start_kelp "$tmp/exit-$how.log"
  check "$how: the saver is slowed" slow_saver
  answer=$(offer "http://127.0.0.1:$nginx_port/file.bin")
  if [ "$how" = close ]; then
    close_kelp
    want=0
  else
    kill -"$how" "$kelp_pid"
    kelp_status=124
    if wait_for 60 sh -c "! kill -0 $kelp_pid 2>/dev/null"; then
      wait "$kelp_pid" 2>/dev/null
      kelp_status=$?
    fi
    want=$((128 + $(kill -l "$how")))
  fi
  check "$how right after an offer ($answer): the list on disk holds it" state_is 'len(d["items"])' 1
  check "$how: the program ends with status $want ($kelp_status)" test "$kelp_status" -eq "$want"
  check "$how: nothing said on stderr" test ! -s "$tmp/exit-$how.log"
done
unset KELP_STATE_DIR

# --- the folder picker from a page call: it opens, Escape answers null.
use_home "$tmp/picker"
mkdir -p "$tmp/picker/start/here"
"$probe" \
  "return await window.webkit.messageHandlers.kelp.postMessage({cmd: 'plugin:dialog|open', args: {options: {directory: true, defaultPath: '$tmp/picker/start'}}})" \
  >"$tmp/picker.out" 2>"$tmp/picker.err" &
probe_pid=$!
pids+=($probe_pid)
chooser() { dialog_of "$probe_pid"; }
has_chooser() { [ -n "$(chooser)" ]; }
check "the folder picker opens" wait_for 60 has_chooser
sleep 1
[ -n "${KELP_NATIVE_SHOT:-}" ] && grab root "$KELP_NATIVE_SHOT"
id=$(chooser)
title=$(xdotool getwindowname "$id" 2>/dev/null)
echo "the folder picker's title: $title"
check "the folder picker says what it chooses" test "$title" = "Choose the download folder"
[ -n "$id" ] && activate "$id" && xdotool key --clearmodifiers Escape
wait_for 15 sh -c "! kill -0 $probe_pid 2>/dev/null"
cat "$tmp/picker.out"
check "Escape answers null" test "$(cat "$tmp/picker.out")" = 'ok "{\"ok\":true,\"value\":null}"'

# Opened again, a folder typed and accepted is the answer.
"$probe" \
  "return await window.webkit.messageHandlers.kelp.postMessage({cmd: 'plugin:dialog|open', args: {options: {directory: true, defaultPath: '$tmp/picker/start'}}})" \
  >"$tmp/picker2.out" 2>>"$tmp/picker.err" &
probe_pid=$!
pids+=($probe_pid)
wait_for 60 has_chooser
sleep 1
id=$(chooser)
[ -n "$id" ] && activate "$id" && xdotool key --clearmodifiers ctrl+l &&
  xdotool type --delay 20 "$tmp/picker/start/here" && sleep 0.5 && xdotool key Return
wait_for 15 sh -c "! kill -0 $probe_pid 2>/dev/null"
cat "$tmp/picker2.out"
check "an accepted folder is the answer" \
  test "$(cat "$tmp/picker2.out")" = "ok \"{\\\"ok\\\":true,\\\"value\\\":\\\"$tmp/picker/start/here\\\"}\""

# --- a real click on the detail panel's button acts once the panel has shown
# its item for a moment (it weighs clicks by their time stamps).
copy_scripts=(
  "const item = {id: 1, urls: ['https://example.org/a.bin'], file_name: 'a.bin', status: 'completed', error: null, size: 1, done: 1, snapshot: null};
   await window.webkit.messageHandlers.kelp.postMessage({cmd: 'emit', args: {event: 'kelp://item', payload: JSON.stringify(item)}});
   const copy = () => document.querySelector('.actions button:nth-child(2)');
   for (let i = 0; i < 300 && !copy(); i++) await new Promise((r) => setTimeout(r, 100));
   const b = copy().getBoundingClientRect();
   return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]"
  "const out = document.querySelector('#cmd-out');
   for (let i = 0; i < 300 && out.textContent !== 'Link copied.'; i++) await new Promise((r) => setTimeout(r, 100));
   return out.textContent"
)
"$probe" "${copy_scripts[@]}" >"$tmp/copy.out" 2>>"$tmp/picker.err" &
probe_pid=$!
pids+=($probe_pid)
has_button() { grep -q '^ok \[' "$tmp/copy.out"; }
wait_for 60 has_button
read -r x y < <(sed -n 's/^ok \[\([0-9]*\),\([0-9]*\)\]$/\1 \2/p' "$tmp/copy.out")
id=$(xdotool search --onlyvisible --pid "$probe_pid" 2>/dev/null | head -n 1)
# Well past the moment after the item was shown.
sleep 1
[ -n "$id" ] && [ -n "${x:-}" ] && xdotool mousemove --window "$id" "$x" "$y" click 1
wait_for 40 sh -c "! kill -0 $probe_pid 2>/dev/null"
cat "$tmp/copy.out"
check "a click on Copy link copies the link" test "$(sed -n 2p "$tmp/copy.out")" = 'ok "Link copied."'

finish
