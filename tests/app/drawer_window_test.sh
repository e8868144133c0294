#!/usr/bin/env bash
# The setup drawer over the page, in the real window at both sizes: a link
# pasted while it is open adds nothing behind it (pasted once it is closed,
# it does), and a field's error shows inside the drawer, not only behind the
# dimmed backdrop, the field marked invalid; "0" downloads at the same time
# is refused so, not sent as 1.
#   drawer_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox

mkdir -p "$tmp/www"
head -c 65536 /dev/zero >"$tmp/www/pasted.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

where() { a11y where "$1"; }
# The boxes "x y width height" of the objects of <role> whose name or text is <regex>.
boxes_of() { a11y boxes "$2" | awk -F'\t' -v role="^($1)$" '$1 ~ role { print $2 }'; }
help='Speed limit: use a value like 500k or 2m\.'
# marked <caption>: the field of that caption (its name, the caption and the
# text it holds) is marked invalid for assistive technology.
marked() { grep -Eq "^(entry|spin button)	$1( .*)?	.*	.*	.*invalid" <<<"$(a11y tree)"; }
# In the drawer's column: its left edge no further left than the drawer's
# first field caption ("Save to", 20 px in from the drawer's edge), and in view.
help_in_drawer() {
  local caption
  caption=$(boxes_of '[a-z ]+' 'Save to' | head -n 1)
  [ -n "$caption" ] || return 1
  boxes_of '[a-z ]+' "$help" | awk -v c="$caption" 'BEGIN { split(c, r, " ") }
    { if ($1 >= r[1] - 25 && $3 > 0 && $4 > 0 && $2 >= 0) found = 1 }
    END { exit !found }'
}

one_size() {
  local w=$1 h=$2
  downloading_user "$tmp/user-$w"
  start_kelp "$tmp/kelp-$w.log"
  window=$(kelp_window)
  xdotool windowsize "$window" "$w" "$h"
  wait_for 90 focus_is entry 'kelp@lab ~ %'
  printf 'http://127.0.0.1:%s/pasted.bin' "$nginx_port" | xclip -selection clipboard

  click_screen "$(where "⚙ Setup")"
  check "$w: the drawer opens, the focus on its close button" wait_for 60 focus_is 'push button' 'Close setup'
  xdotool key --clearmodifiers ctrl+v
  shot "drawer-$w-pasted"
  xdotool key --clearmodifiers Escape
  check "$w: the drawer closes" wait_for 60 focus_is 'push button' '⚙ Setup'
  # Outside a text field, with nothing over the page: one download. Had the
  # paste in the drawer added one, it would be in the file before this one.
  xdotool key --clearmodifiers ctrl+v
  check "$w: pasted on the page, the link is added" wait_for 60 state_is 'len(d["items"]) > 0' True
  check "$w: and only then" state_is 'len(d["items"])' 1

  click_screen "$(where "⚙ Setup")"
  wait_for 60 focus_is 'push button' 'Close setup'
  press_tab "$drawer_tabs_to_speed_limit"
  xdotool type --delay 10 "fast"
  xdotool key --clearmodifiers Tab
  check "$w: a field's error shows inside the drawer" wait_for 60 help_in_drawer
  check "$w: and the field is marked invalid" wait_for 30 marked 'Speed limit'
  shot "drawer-$w-error"
  press_tab 3 shift
  wait_for 30 focus_is '(entry|spin button)' 'At the same time.*'
  xdotool key --clearmodifiers ctrl+a
  xdotool type --delay 10 "0"
  xdotool key --clearmodifiers Tab
  check "$w: 0 at the same time is refused with the field's help" wait_for 30 eval \
    '[ -n "$(boxes_of "[a-z ]+" "At the same time: use a whole number from 1 to 16\.")" ] && marked "At the same time"'
  check "$w: and not sent" state_is 'd["settings"]["max_concurrent"]' 3
  shot "drawer-$w-refused"
  xdotool key --clearmodifiers Escape
  close_kelp
  check "$w: the program wrote nothing to stderr" test ! -s "$tmp/kelp-$w.log"
}

one_size 1180 760
one_size 860 560
finish
