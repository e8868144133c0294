#!/usr/bin/env bash
# The command bar and the panel as a person uses them in the real program, at
# the default and the smallest window: lines pasted into the bar stay a
# download each ("|" joins the links of its own line only), and a link that
# holds a "↵" stays whole; a "/" typed out of
# habit before a link is no part of it; the focused bar shows no hint of the
# key that focuses it; the message line reads without isolation marks; a
# finished download keeps its average speed; pausing a download whose server
# cannot resume says so before Resume throws its bytes away, and the paused
# download keeps its file map; the row selected before a close, or a kill, is
# selected again at the next start.
#   bar_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox

mkdir -p "$tmp/www" "$tmp/plain"
for f in a b c d n05 'a↵b'; do head -c 65536 /dev/urandom >"$tmp/www/$f.bin"; done
head -c 1048576 /dev/urandom >"$tmp/www/e.bin"
# A server that knows no ranges: a download from it cannot resume.
head -c 67108864 /dev/zero >"$tmp/plain/big.bin"
chmod -R a+rX "$tmp/www" "$tmp/plain"
start_nginx "$tmp" "$tmp/www"
plain_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$tmp/plain" "$plain_port" >"$tmp/plain-server.txt" 2>&1 &
pids+=($!)
ranged="http://127.0.0.1:$nginx_port"
plain="http://127.0.0.1:$plain_port"

tree() { a11y tree; }
# The message line, as assistive technology reads it.
message_is() { [ "$(tree | awk -F'\t' '$1 == "status bar" { print $2; exit }')" = "$1" ]; }
# has <role> <name> <text>: an object of the tree, each an extended regular
# expression for the whole field.
has() { grep -Eq "^$1	$2	$3	" <<<"$(tree)"; }
# The name of the first row whose name matches the extended regular expression.
row_named() { tree | re="^$1" awk -F'\t' '$1 == "list item" && $2 ~ ENVIRON["re"] { print $2; exit }'; }
selected_row_is() { grep -Eq "^list item	$1	.*	.*	.*selected" <<<"$(tree)"; }
urls_are() { state_is '[i["urls"] for i in d["items"]]' "$1"; }
# The leftmost column of text in the bar's right part (the hint's place), in
# a fresh shot; the window's width when there is none.
hint_start() {
  shot bar >/dev/null || return 1
  convert "$tmp/bar.png" -crop "$((width / 2))x36+$((width / 2))+56" +repage -alpha off -colorspace gray \
    -threshold 25% -format '%@' info: | awk -F'[x+]' -v w="$width" '{ print ($1 > 0 ? w / 2 + $3 : w) }'
}
# The accent's pixels in the top rows of the file map, where its cells start.
map_lit() {
  local name at x y n
  name=$(tree | awk -F'\t' '$1 == "image" && $2 ~ /^File map, / { print $2; exit }')
  at=$(a11y where "$name")
  [ -n "$at" ] || return 1
  read -r x y <<<"$at"
  grab root "$tmp/screen.png" || return 1
  n=$(convert "$tmp/screen.png" -crop "400x20+$((x - 200))+$((y - 38))" +repage -alpha off -fuzz 12% \
    -fill black +opaque '#22d3ee' -fill white -opaque '#22d3ee' -colorspace gray -format '%[fx:round(mean*w*h)]' info:)
  [ "${n:-0}" -gt 20 ]
}
# The selection kept in the web view's local storage: the item's id.
stored_selection_is() {
  python3 - "$XDG_DATA_HOME/dev.kelp.app/webview/localstorage" "$1" <<'PY' 2>/dev/null
import glob, sqlite3, sys
for path in glob.glob(sys.argv[1] + "/*.localstorage"):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    for (value,) in db.execute("SELECT value FROM ItemTable WHERE key = 'kelp.selected'"):
        sys.exit(0 if bytes(value).decode("utf-16-le") == sys.argv[2] else 1)
sys.exit(1)
PY
}
start_sized() {  # start_sized <log>: the program, its window at the round's size
  start_kelp "$1" || return 1
  window=$(kelp_window)
  xdotool windowsize "$window" "$width" "$height"
  wait_for 60 eval '[ "$(xdotool getwindowgeometry "$window" | awk "/Geometry/ { print \$2 }")" = "${width}x$height" ]'
}

for size in "1180 760" "860 560"; do
  read -r width height <<<"$size"
  at="at ${width}x$height:"
  downloading_user "$tmp/user-$width"
  start_sized "$tmp/kelp-$width.log"
  check "$at the bar has the focus once the page has started" wait_for 90 focus_is entry 'kelp@lab ~ %'
  xdotool type --delay 10 "limit 200k"
  xdotool key --clearmodifiers Return
  wait_for 30 state_is 'd["settings"]["speed_limit"]' 204800

  # --- the focus hint; at 900 px and less the bar shows no hint at all.
  if [ "$width" -gt 900 ]; then
    focused=$(hint_start)
    click_at "$window" "$at_page"
    wait_for 30 eval '! focus_is entry "kelp@lab ~ %"'
    away=$(hint_start)
    shot "hint-away-$width"
    check "$at the focused bar leaves out the hint of the key that focuses it ($focused > $away)" \
      test "$focused" -gt $((away + 60))
    click_at "$window" "$at_command_input"
    wait_for 30 focus_is entry 'kelp@lab ~ %'
  fi

  # --- five lines pasted into the bar: "|" joins the first line's links only;
  # only the text's own line breaks split it, not a "↵" inside a link.
  printf '%s | %s\n%s\r\n%s\n%s\n%s\n' "$ranged/a.bin" "$ranged/b.bin" "$ranged/c.bin" "$ranged/d.bin" \
    "$ranged/n05.bin?note=a↵b" "$ranged/a↵b.bin" |
    xclip -quiet -selection clipboard >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5 # xclip owns the clipboard once it has read its input
  xdotool key --clearmodifiers ctrl+v
  shot "pasted-$width"
  xdotool key --clearmodifiers Return
  # The links as given: the program keeps them in their percent-encoded form.
  check "$at each pasted line is a download of its own, a link with a ↵ whole" wait_for 60 \
    state_is '[[__import__("urllib.parse").parse.unquote(u) for u in i["urls"]] for i in d["items"]]' \
    "[['$ranged/a.bin', '$ranged/b.bin'], ['$ranged/c.bin'], ['$ranged/d.bin'], ['$ranged/n05.bin?note=a↵b'], ['$ranged/a↵b.bin']]"
  check "$at and the line says so" wait_for 30 message_is 'Added 5 downloads.'
  check "$at the links with a ↵ fetch their files whole" wait_for 60 \
    state_is '[(i["status"], i["done"]) for i in d["items"][3:]]' "[('completed', 65536), ('completed', 65536)]"

  # --- "/" typed before a link out of habit.
  xdotool type --delay 10 "/$ranged/e.bin"
  xdotool key --clearmodifiers Return
  check "$at a leading / is no part of the link" wait_for 60 state_is 'd["items"][-1]["urls"]' "['$ranged/e.bin']"
  # What the line typed is comes back in the sentence, as a screen reader reads it.
  xdotool type --delay 10 "/frobnicate"
  xdotool key --clearmodifiers Return
  check "$at the message line reads the typed text without isolation marks" wait_for 30 \
    message_is 'Not a link or a command: “/frobnicate”. Type help.'

  # --- a finished download's average.
  check "$at the downloads finish" wait_for 120 state_is '[i["status"] for i in d["items"]]' "$(python3 -c 'print(["completed"] * 6)')"
  click_screen "$(a11y where 'e.bin, 100 %, done')"
  check "$at a finished download keeps its average" wait_for 30 has section '' 'avg [0-9.]+ (KiB|MiB)/s'
  shot "finished-$width"

  # --- a download whose server cannot resume, paused from the panel.
  xdotool key --clearmodifiers ctrl+l
  wait_for 30 focus_is entry 'kelp@lab ~ %'
  xdotool type --delay 10 "$plain/big.bin"
  xdotool key --clearmodifiers Return
  # Named once its server has answered; the row after e.bin's, whose name
  # holds still to be pointed at.
  wait_for 60 eval '[ -n "$(row_named "big\.bin, .*running")" ]'
  click_screen "$(a11y where 'e.bin, 100 %, done')"
  wait_for 30 focus_is 'list item' 'e\.bin.*'
  xdotool key --clearmodifiers Down
  check "$at the running download's server is known not to resume" wait_for 60 has paragraph '' \
    'This server cannot resume\. If the download is interrupted it starts again from the beginning\.'
  # Some cells of its file map full (2 % is 1.3 MiB), before the pause.
  wait_for 120 eval '[ -n "$(row_named "big\.bin, ([2-9]|[1-9][0-9])\.[0-9] %.*")" ]'
  click_screen "$(a11y where Pause)"
  check "$at the pause says the bytes go at the resume" wait_for 30 message_is \
    'Paused. “big.bin” cannot resume on this server: Resume starts it again from the beginning.'
  check "$at and the panel says it beside Resume" wait_for 30 has paragraph '' \
    'This server cannot resume: Resume starts the download again from the beginning\.'
  check "$at while the bytes are still there" state_is 'd["items"][-1]["status"] == "paused" and d["items"][-1]["done"] > 0' True
  check "$at the paused download keeps its file map" wait_for 30 map_lit
  shot "paused-$width"

  # --- the selection across a close, then across a kill.
  click_screen "$(a11y where 'c.bin, 100 %, done')"
  wait_for 30 selected_row_is 'c\.bin.*'
  close_kelp
  start_sized "$tmp/kelp-$width.log"
  check "$at the row selected before the close is selected at the next start" wait_for 90 selected_row_is 'c\.bin.*'
  click_screen "$(a11y where 'd.bin, 100 %, done')"
  wait_for 30 selected_row_is 'd\.bin.*'
  # The kill once the selection has reached the web view's storage on disk.
  check "$at the selection is stored as it changes" wait_for 60 stored_selection_is \
    "$(state '[i["id"] for i in d["items"] if i["urls"][0].endswith("/d.bin")][0]')"
  kill -KILL "$kelp_pid"
  wait "$kelp_pid" 2>/dev/null
  start_sized "$tmp/kelp-$width.log"
  check "$at the row selected before a kill is selected at the next start" wait_for 90 selected_row_is 'd\.bin.*'
  shot "restarted-$width"
  close_kelp
  check "$at the program wrote nothing to stderr" test ! -s "$tmp/kelp-$width.log"
done

finish
