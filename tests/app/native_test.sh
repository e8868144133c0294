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
same_bytes() { [ "$(sha256sum <"$done_file")" = "$(sha256sum <"$tmp/www/file.bin")" ]; }
check "with the right SHA-256" wait_for 10 same_bytes
check "and the window still runs" has_window
close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/offer.log"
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

finish
