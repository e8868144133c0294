#!/usr/bin/env bash
# What assistive technology reads in the real window, through AT-SPI: the
# header's meters and buttons, the status bar, the rows' names (a running one
# and a failed one with its reason) and the detail panel's figures, with a
# download running under a speed limit; and the command input focused once
# the page has started.
#   a11y_window_test.sh <kelp> [screenshot folder]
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
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

start_kelp "$tmp/kelp.log"
window=$(kelp_window)
tree() { a11y tree >"$tmp/tree.txt"; }
# has <role> <name> <text> [<description>]: an object of the tree, each field
# an extended regular expression for the whole field.
has() { grep -Eq "^$1	$2	$3	${4:-.*}	" "$tmp/tree.txt"; }
tree_has() { tree && has "$@"; }

check "the command input has the focus once the page has started" wait_for 90 focus_is entry 'kelp@lab ~ %'
# Typed with no click first: the keys go where the focus is.
xdotool type --delay 10 "limit 300k"
xdotool key --clearmodifiers Return
check "the limit is taken" wait_for 30 state_is 'd["settings"]["speed_limit"]' 307200
xdotool type --delay 10 "http://127.0.0.1:$nginx_port/big.bin http://127.0.0.1:$nginx_port/missing.bin"
xdotool key --clearmodifiers Return
check "one download runs" wait_for 60 state_is '[i["status"] for i in d["items"]]' "['running', 'failed']"
check "the running row reads as a sentence" wait_for 60 tree_has 'list item' \
  'big\.bin, [0-9]+\.[0-9] %, [0-9.]+ (B|KiB)/s, ([0-9]+ min )?[0-9]+ s left, running' ''
tree
shot a11y
[ -n "$shots" ] && cp "$tmp/tree.txt" "$shots/a11y-tree.txt"
check "the failed row gives its reason" has 'list item' 'missing\.bin, .*, failed: .+' ''
check "the header's total speed" has section '' '↓ [0-9.]+ (B|KiB)/s'
check "the header's counts" has section '' '1 running · 0 waiting'
check "the theme switch says which theme is on" has 'push button' 'Switch between dark and light' '' dark
check "Setup is a button" has 'push button' '⚙ Setup' ''
check "the status bar's limit" has section '' 'limit 300 KiB/s'
check "the status bar's browser port" has section '' 'browser \[:4761[0-2]\]'
check "the status bar's version" has section '' 'v0\.1\.0'
check "the status bar's network tag" has section '' '\[(SYSTEM|BOUND)\]'
# A figure cut to fit is read whole from the description.
figure_read() { has section '' "$1" || has section '' '.*' "$1"; }
for figure in DONE SPEED LINKS 'TOTAL SPEED' '[0-9.]+ (B|KiB|MiB) / 64\.0 MiB' '([0-9]+m )?[0-9]+s left' '1 source' 'avg .+' 'peak .+'; do
  check "the panel's '$figure'" figure_read "$figure"
done

# --- the drawer: a corrected speed limit takes its help down; a click on an
# empty part keeps the focus inside; closing gives it back to "⚙ Setup". The
# message line is read with the drawer closed: while the modal drawer is open
# the page behind it is out of the tree.
says() { tree && has 'status bar' "$1" '.*'; }
help='Speed limit: use a value like 500k or 2m\.'
type_speed_limit() {  # type_speed_limit <text>: in a drawer opened from the header, then closed
  click_screen "$(a11y where '⚙ Setup')"
  wait_for 30 focus_is 'push button' 'Close setup' || return 1
  press_tab "$drawer_tabs_to_speed_limit"
  wait_for 30 focus_is entry 'Speed limit.*' || return 1
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 10 "$1"
  xdotool key --clearmodifiers Tab Escape
  wait_for 30 focus_is 'push button' '⚙ Setup'
}
check "a wrong speed limit is typed in the drawer" type_speed_limit fast
check "and gets its help" wait_for 30 says "$help"
check "the corrected one is typed, and the drawer closed" type_speed_limit 2m
check "the corrected one is taken" wait_for 30 state_is 'd["settings"]["speed_limit"]' 2097152
check "and the help goes" wait_for 30 eval '! says "$help"'
check "closing the drawer gave the focus back to ⚙ Setup" focus_is 'push button' '⚙ Setup'
click_screen "$(a11y where '⚙ Setup')"
wait_for 30 focus_is 'push button' 'Close setup'
read -r x y <<<"$(a11y where 'Close setup')"
click_screen "$((x - 150)) $y"
shot drawer_clicked
check "a click on the drawer's empty part keeps the focus in it" wait_for 30 focus_is dialog 'SETUP|Setup'
xdotool key --clearmodifiers Escape

close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"

finish
