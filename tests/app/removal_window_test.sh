#!/usr/bin/env bash
# A removal that would delete a download's progress asks first, in the real
# window: two clicks 0.7 s apart on "Remove from list" remove the finished
# item and only ask about the running one that takes its place; Delete twice
# in the list does the same, with the focus on the row now selected; the
# question, taken on its own button, removes it.
#   removal_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox

downloading_user "$tmp/user"
head -c 67108864 /dev/zero >"$tmp/www/big.bin"
head -c 65536 /dev/zero >"$tmp/www/one.bin"
head -c 65536 /dev/zero >"$tmp/www/two.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

start_kelp "$tmp/kelp.log"
window=$(kelp_window)
where() { a11y where "$1"; }
exists() { [ -n "$(where "$1")" ]; }
statuses_are() { state_is '[i["status"] for i in d["items"]]' "$1"; }
asking() { grep -Eq '^push button	Delete [0-9.]+ (B|KiB|MiB) of progress\?	' <<<"$(a11y tree)"; }
# Waits out what is left of <seconds> since the time stamp <since> (date +%s.%N).
gap_after() { sleep "$(awk -v s="$1" -v g="$2" -v n="$(date +%s.%N)" 'BEGIN { d = s + g - n; print (d > 0 ? d : 0) }')"; }

wait_for 90 focus_is entry 'kelp@lab ~ %'
xdotool type --delay 10 "limit 200k"
xdotool key --clearmodifiers Return
wait_for 30 state_is 'd["settings"]["speed_limit"]' 204800
xdotool type --delay 10 "http://127.0.0.1:$nginx_port/big.bin http://127.0.0.1:$nginx_port/one.bin http://127.0.0.1:$nginx_port/two.bin"
xdotool key --clearmodifiers Return
check "one runs, two finish" wait_for 90 statuses_are "['running', 'completed', 'completed']"

# --- two clicks 0.7 s apart on the finished item's "Remove from list".
# The panel ignores clicks for a moment after it shows another item (what
# is shown before the moment is no click aimed at it): a user's pace.
settled() { sleep 1; }

wait_for 30 exists "one.bin, 100 %, done"
click_screen "$(where "one.bin, 100 %, done")"
wait_for 30 exists "Remove from list"
settled
at=$(where "Remove from list")
first=$(date +%s.%N)
click_screen "$at"
wait_for 60 exists "Cancel and remove"
# 0.7 s, and not before the running item's moment has passed: a click
# in that moment is not taken at all, which would prove nothing here.
shown=$(date +%s.%N)
gap_after "$first" 0.7
gap_after "$shown" 0.5
click_screen "$at"
check "the first click removes the finished item" wait_for 30 statuses_are "['running', 'completed']"
check "the second one asks about the running one" wait_for 30 asking
shot removal_asks
check "and removes nothing" statuses_are "['running', 'completed']"
point_at "$window" "300 600"
check "left alone, the question turns back" wait_for 60 exists "Cancel and remove"
check "and the running item stays" statuses_are "['running', 'completed']"

# --- Delete twice, 0.7 s apart, from the finished item's row.
click_screen "$(where "two.bin, 100 %, done")"
wait_for 30 focus_is 'list item' 'two\.bin.*'
xdotool key --clearmodifiers Delete
check "Delete removes the finished item" wait_for 30 statuses_are "['running']"
check "the focus goes to the row now selected" wait_for 30 focus_is 'list item' 'big\.bin, .*running'
# 0.7 s on from the focus's move; a Delete sooner than the moment after it
# is not taken at all.
first=$(date +%s.%N)
gap_after "$first" 0.7
xdotool key --clearmodifiers Delete
check "the second Delete asks about the running one" wait_for 30 asking
check "and removes nothing" statuses_are "['running']"
shot removal_asks_delete

# --- the question, taken on its own button: Pause, Copy link, the question.
press_tab 3
check "Tab reaches the question" wait_for 30 focus_is 'push button' 'Delete .* of progress\?'
xdotool key --clearmodifiers Return
check "which, taken, removes the running item" wait_for 30 statuses_are "[]"
shot removal_done
close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"

finish
