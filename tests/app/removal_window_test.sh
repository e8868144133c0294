#!/usr/bin/env bash
# A press acts only on the download the person chose, in the real window at
# both sizes. With a finished download first in the list and two running ones
# after it, each finished one below them is removed with "Remove from list"
# (a click, Enter or Space on it) or Delete on its row, and the same press
# made again, 0.3, 0.7 or 2 s apart (a click after the hand moved 1 px),
# removes nothing else: after a removal nothing is selected and the list has
# the focus. Every press on a button that is shown acts at once: Pause right
# after a click on a row, or under a pointer left on it while an arrow key
# chose another row. A removal that would delete progress asks first, naming
# the download; its question never comes up under the pointer that raised it,
# Delete moves the focus onto it, and the message line says it. Once the last
# download has gone, the command bar has the focus.
#   removal_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox

gaps=(0.3 0.7 2)
gestures=(click Enter space Delete)
cases=$((${#gaps[@]} * ${#gestures[@]}))

mkdir -p "$tmp/www"
head -c 268435456 /dev/zero >"$tmp/www/big.bin"
cp "$tmp/www/big.bin" "$tmp/www/big2.bin"
for ((n = 1; n <= cases; n++)); do head -c 65536 /dev/zero >"$tmp/www/s$n.bin"; done
head -c 65536 /dev/zero >"$tmp/www/first.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

where() { a11y where "$1"; }
exists() { [ -n "$(where "$1")" ]; }
# The centre "x y" of the first <role> whose name or text is <regex>.
center_of() {
  a11y boxes "$2" | awk -F'\t' -v role="$1" '$1 == role { split($2, b, " "); print b[1] + int(b[3] / 2), b[2] + int(b[4] / 2); exit }'
}
question_box() { a11y boxes 'Delete [0-9.]+ (B|KiB|MiB) of progress of big\.bin\?' | awk -F'\t' '$1 == "push button" { print $2; exit }'; }
asking() { grep -Eq '^push button	Delete [0-9.]+ (B|KiB|MiB) of progress of big\.bin\?	' <<<"$(a11y tree)"; }
not_asking() { ! asking; }
# Whether an object other than a button holds the text <regex>.
said() { a11y tree | awk -F'\t' -v re="^$1\$" '$1 != "push button" && $3 ~ re { found = 1 } END { exit !found }'; }
# The names of the listed downloads, in order, one line.
names() { state '" ".join(i["urls"][0].rsplit("/", 1)[1] for i in d["items"])'; }
names_are() { [ "$(names)" = "$1" ]; }
# The running download big.bin listed and running, with <n> downloads in all.
big_runs() {
  state_is '([i["status"] for i in d["items"] if i["urls"][0].endswith("/big.bin")], len(d["items"]))' "(['running'], $1)"
}
# Nothing selected: the panel shows its empty state.
none_selected() { a11y tree | awk -F'\t' '$3 == "Select a download to see how it is doing." { found = 1 } END { exit !found }'; }
# Whether the point "x y" lies outside the box "x y width height".
outside() { [ -n "$2" ] && awk -v p="$1" -v b="$2" 'BEGIN { split(p, q, " "); split(b, r, " ");
  exit (q[1] >= r[1] && q[1] < r[1] + r[3] && q[2] >= r[2] && q[2] < r[2] + r[4]) }'; }

# Everything the page was given before this has been handled once the native
# side has the speed limit it is sent now (one more KiB each time).
marks=200
mark() {
  marks=$((marks + 1))
  xdotool key --clearmodifiers ctrl+l
  xdotool type --delay 10 "limit ${marks}k"
  xdotool key --clearmodifiers Return
  wait_for 30 state_is 'd["settings"]["speed_limit"]' $((marks * 1024))
}

# press <gesture>: the gesture once, where the last one was made; a click
# after the hand moved 1 px, one way or the other.
jitter=1
press() {
  case $1 in
    click)
      xdotool mousemove_relative -- "$jitter" 0
      jitter=$((-jitter))
      xdotool click 1
      ;;
    Enter) xdotool key --clearmodifiers Return ;;
    *) xdotool key --clearmodifiers "$1" ;;
  esac
}

presses() { echo 3; }

# Moves the focus with Tab from a row until it is on the panel's button
# named <name>, the third stop after the row (the panel's own order).
tab_to() {
  local i
  press_tab 3
  for ((i = 0; i < 8; i++)); do
    focus_is 'push button' "$1" && return 0
    press_tab 1
  done
  focus_is 'push button' "$1"
}

# one_size <width> <height>: the table of gaps and gestures, then the question.
one_size() {
  local w=$1 h=$2 n=0 i left gesture gap at box
  downloading_user "$tmp/user-$w"
  start_kelp "$tmp/kelp-$w.log"
  window=$(kelp_window)
  xdotool windowsize "$window" "$w" "$h"
  wait_for 90 focus_is entry 'kelp@lab ~ %'
  mark
  local site="http://127.0.0.1:$nginx_port"
  local links="$site/first.bin $site/big.bin $site/big2.bin" listed="first.bin big.bin big2.bin"
  for ((n = 1; n <= cases; n++)); do
    links+=" $site/s$n.bin"
    listed+=" s$n.bin"
  done
  xdotool type --delay 5 "$links"
  xdotool key --clearmodifiers Return
  check "$w: the big ones run, the small ones finish" \
    wait_for 120 state_is '[i["status"] for i in d["items"]]' "['completed', 'running', 'running'$(printf ", 'completed'%.0s" $(seq "$cases"))]"
  left=$((cases + 3))
  n=0
  for gesture in "${gestures[@]}"; do
    for gap in "${gaps[@]}"; do
      n=$((n + 1))
      wait_for 30 exists "s$n.bin, 100 %, done"
      click_screen "$(where "s$n.bin, 100 %, done")"
      wait_for 30 exists "Remove from list"
      case $gesture in
        click)
          at=$(where "Remove from list")
          # shellcheck disable=SC2086
          xdotool mousemove $at
          ;;
        Delete) wait_for 30 focus_is 'list item' "s$n\\.bin.*" ;;
        *) tab_to 'Remove from list' ;;
      esac
      sleep 1 # a person's pace before the first press
      press "$gesture"
      # Enter or Space taken on the running row would pause it, and a third
      # time resume it: twice shows it. A third click or Delete could only
      # take a question the second raised.
      for ((i = 1; i < $(presses "$gesture"); i++)); do
        sleep "$gap"
        press "$gesture"
      done
      # A click on the panel's empty place takes the focus from the list.
      if [ "$gesture" = click ]; then
        check "$w: after the clicks nothing is selected" wait_for 30 none_selected
      else
        check "$w: after $gesture nothing is selected and the list has the focus" \
          wait_for 30 eval 'none_selected && focus_is "list box" Downloads'
      fi
      [ "$gap" = 0.7 ] && shot "removal-$w-$gesture"
      mark
      listed=${listed/ s$n.bin/}
      check "$w: $gesture $(presses "$gesture") times ${gap} s apart removes s$n.bin and nothing else" \
        wait_for 30 names_are "$listed"
    done
  done
  check "$w: the running ones still run" state_is '[i["status"] for i in d["items"]]' "['completed', 'running', 'running']"

  # A key chooses the row that followed the one removed, and acts on it at
  # once: the list has the focus after mark's Tab back to it.
  click_screen "$(where "first.bin, 100 %, done")"
  xdotool key --clearmodifiers Delete
  wait_for 30 none_selected
  xdotool key --clearmodifiers Down
  check "$w: Down after a removal chooses the row that followed it" wait_for 30 focus_is 'list item' 'big\.bin, .*'
  xdotool key --clearmodifiers space
  check "$w: and Space on it acts at once" wait_for 30 state_is 'd["items"][0]["status"]' paused
  xdotool key --clearmodifiers space
  wait_for 30 state_is 'd["items"][0]["status"]' running

  # Every shown button acts at once: Pause right after the click that chose
  # the row, and under a pointer left on it while Down chose another row.
  # Both rows run: the panel's Pause stands at one place for either.
  click_screen "$(center_of 'list item' 'big2\.bin, .*')"
  wait_for 30 exists Pause
  at=$(where Pause)
  row=$(center_of 'list item' 'big\.bin, .*')
  click_screen "$row"
  sleep 0.15
  click_screen "$at"
  check "$w: Pause 0.15 s after choosing the row pauses it" wait_for 30 state_is 'd["items"][0]["status"]' paused
  click_screen "$at"
  wait_for 30 state_is 'd["items"][0]["status"]' running
  click_screen "$row"
  # shellcheck disable=SC2086
  xdotool mousemove $at
  xdotool key --clearmodifiers Down
  wait_for 30 focus_is 'list item' 'big2\.bin, .*'
  sleep 1
  xdotool click 1
  check "$w: a click on Pause left under the pointer while Down chose big2.bin pauses it" \
    wait_for 30 state_is '[i["status"] for i in d["items"]]' "['running', 'paused']"
  shot "removal-$w-pause-after-down"
  xdotool click 1
  wait_for 30 state_is '[i["status"] for i in d["items"]]' "['running', 'running']"
  # big2.bin goes with its bytes, asked and taken; big.bin stays.
  click_screen "$(center_of 'list item' 'big2\.bin, .*')"
  wait_for 30 focus_is 'list item' 'big2\.bin, .*'
  xdotool key --clearmodifiers Delete
  wait_for 30 focus_is 'push button' 'Delete [0-9.]+ (B|KiB|MiB) of progress of big2\.bin\?'
  xdotool key --clearmodifiers Return
  wait_for 30 big_runs 1

  # Delete on the running one's row asks, with the focus on the question
  # and the message line saying it; Delete again takes nothing.
  # Its name changes with its speed: found by its start.
  click_screen "$(center_of 'list item' 'big\.bin, .*')"
  wait_for 30 focus_is 'list item' 'big\.bin, .*running.*'
  sleep 1
  xdotool key --clearmodifiers Delete
  check "$w: Delete on a running row puts the focus on the question" \
    wait_for 30 focus_is 'push button' 'Delete [0-9.]+ (B|KiB|MiB) of progress of big\.bin\?'
  check "$w: which the message line says" said 'Delete [0-9.]+ (B|KiB|MiB) of progress of big\.bin\?'
  shot "removal-$w-asks-delete"
  sleep 0.5
  xdotool key --clearmodifiers Delete
  sleep 0.5
  xdotool key --clearmodifiers Delete
  mark
  check "$w: Delete again removes nothing" big_runs 1
  # mark took the focus to the command bar: left alone, the question goes.
  check "$w: left alone, the question goes" wait_for 60 not_asking

  # A click on "Cancel and remove" asks above the buttons, not under the
  # pointer; more clicks there, at any pace, take nothing.
  at=$(where "Cancel and remove")
  # shellcheck disable=SC2086
  xdotool mousemove $at
  sleep 1
  xdotool click 1
  check "$w: the click asks" wait_for 30 asking
  box=$(question_box)
  check "$w: the question is not under the pointer" outside "$at" "$box"
  shot "removal-$w-asks-click"
  sleep 0.7
  xdotool click 1
  sleep 2
  xdotool click 1
  mark
  check "$w: clicks there again remove nothing" big_runs 1
  # Taken on the question itself, by a pointer that went to it.
  wait_for 60 not_asking
  point_at "$window" "$at_page"
  click_screen "$at"
  wait_for 30 asking
  sleep 1
  click_screen "$(center_of 'push button' 'Delete [0-9.]+ (B|KiB|MiB) of progress of big\.bin\?')"
  check "$w: the question, taken, removes the running one" wait_for 30 state_is 'len(d["items"])' 0
  no_big_file() { ! ls -A "$HOME/Fetched" | grep -q '^big\.bin'; }
  check "$w: and its part file with it" wait_for 30 no_big_file

  # A download that fails after progress (its file gone from the server when
  # it is tried again) keeps its bytes, shows them, and asks before they go.
  command() {
    xdotool key --clearmodifiers ctrl+l
    xdotool type --delay 10 "$1"
    xdotool key --clearmodifiers Return
  }
  cp "$tmp/www/big.bin" "$tmp/www/gone.bin"
  command "http://127.0.0.1:$nginx_port/gone.bin"
  check "$w: the next download makes progress" \
    wait_for 120 eval 'grep -Eq "^list item	gone\.bin, [0-9.]*[1-9][0-9.]* %, .*running	" <<<"$(a11y tree)"'
  command pause
  wait_for 60 state_is 'd["items"][0]["status"]' paused
  held=$(state 'd["items"][0]["done"]')
  rm "$tmp/www/gone.bin"
  command resume
  check "$w: tried again, it fails" wait_for 120 state_is 'd["items"][0]["status"]' failed
  check "$w: keeping the bytes it holds ($held)" state_is '0 < d["items"][0]["done"] == '"${held:-0}" True
  local percent
  percent=$(awk -v d="${held:-0}" 'BEGIN { printf "%.1f", int(d / 268435456 * 1000 + 0.5) / 10 }')
  failed_row() { a11y tree | awk -F'\t' -v re="^gone\\.bin, $percent %, failed: " '$1 == "list item" && $2 ~ re { print $2; exit }'; }
  check "$w: and showing them ($percent %)" wait_for 30 eval '[ -n "$(failed_row)" ]'
  click_screen "$(where "$(failed_row)")"
  wait_for 30 exists "Cancel and remove"
  sleep 1 # a person's pace
  click_screen "$(where "Cancel and remove")"
  check "$w: removing it asks first" wait_for 30 eval "grep -Eq '^push button	Delete [0-9.]+ (B|KiB|MiB) of progress of gone\.bin\?	' <<<\"\$(a11y tree)\""
  shot "removal-$w-failed-asks"
  mark
  check "$w: and removes nothing" state_is 'len(d["items"])' 1

  # The last one goes by Delete and Enter on its question: the command bar
  # has the focus, as at the start, and takes what is typed.
  gone_asking() { grep -Eq '^push button	Delete [0-9.]+ (B|KiB|MiB) of progress of gone\.bin\?	' <<<"$(a11y tree)"; }
  wait_for 60 eval '! gone_asking'
  click_screen "$(where "$(failed_row)")"
  wait_for 30 focus_is 'list item' 'gone\.bin, .*'
  xdotool key --clearmodifiers Delete
  wait_for 30 focus_is 'push button' 'Delete [0-9.]+ (B|KiB|MiB) of progress of gone\.bin\?'
  xdotool key --clearmodifiers Return
  check "$w: Delete and Enter remove the last download" wait_for 30 state_is 'len(d["items"])' 0
  check "$w: and the command bar has the focus" wait_for 30 focus_is entry 'kelp@lab ~ %'
  xdotool type --delay 10 help
  xdotool key --clearmodifiers Return
  check "$w: which takes what is typed" wait_for 30 said 'Paste a link and press Enter\..*'
  shot "removal-$w-emptied"
  close_kelp
  check "$w: the program wrote nothing to stderr" test ! -s "$tmp/kelp-$w.log"
}

one_size 1180 760
one_size 860 560
finish
