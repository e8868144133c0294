#!/usr/bin/env bash
# The page driven as a user drives it, in the real program under a virtual
# display: a link typed into the command bar, a browser offer arriving while
# the page is open, a setting from the drawer and the theme across a restart.
#   page_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

if [ -z "${KELP_PAGE_WINDOW_TEST_INNER:-}" ]; then
  export KELP_PAGE_WINDOW_TEST_INNER=1
  # WebKit paints nothing under Xvfb with its DMA-BUF renderer.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s '-screen 0 1400x900x24' dbus-run-session -- "$0" "$@"
fi

kelp=$(realpath "$1")
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
chmod 755 "$tmp"
[ -n "$shots" ] && mkdir -p "$shots"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$here/lib.sh"

shot() {  # shot <name>: the window into $tmp/<name>.png, and a copy kept if asked
  import -window "$(kelp_window)" "$tmp/$1.png" 2>/dev/null || return 1
  [ -z "$shots" ] || cp "$tmp/$1.png" "$shots/$1.png"
}
pixel() { convert "$tmp/$1.png" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }

# The page is up once the header's text shows on the page's background.
painted_on() {  # painted_on <background hex>
  local contrast
  shot painted || return 1
  [ "$(pixel painted 600 400)" = "$1" ] || return 1
  contrast=$(convert "$tmp/painted.png" -crop 200x52+0+0 +repage -format '%[fx:maxima.r-minima.r]' info:)
  awk -v c="$contrast" 'BEGIN { exit !(c > 0.6) }'
}

state() { python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" \
  "$KELP_STATE_DIR/downloads.json" "$1" 2>/dev/null; }
state_is() { [ "$(state "$1")" = "$2" ]; }

openbox >/dev/null 2>&1 &
pids+=($!)

use_home "$tmp/user"
export KELP_STATE_DIR=$tmp/user/state
mkdir -p "$KELP_STATE_DIR" "$tmp/www" "$HOME/Fetched"
printf '1\n' >"$KELP_STATE_DIR/bridge-autostart"
printf 'XDG_DOWNLOAD_DIR="$HOME/Fetched"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
head -c 3145728 /dev/urandom >"$tmp/www/typed.bin"
head -c 1048576 /dev/urandom >"$tmp/www/offered.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www"

start_kelp "$tmp/kelp.log"
check "the page paints on its dark background" wait_for 30 painted_on 0B0B0D
window=$(kelp_window)
shot empty

# --- a link typed into the command bar: "/" focuses it, Return runs it.
xdotool windowactivate --sync "$window" 2>/dev/null
xdotool mousemove --window "$window" 600 400 click 1
xdotool key --clearmodifiers slash
xdotool type --delay 10 "http://127.0.0.1:$nginx_port/typed.bin"
xdotool key --clearmodifiers Return
check "the typed link becomes an item" wait_for 15 state_is 'len(d["items"])' 1
check "which ends completed" wait_for 60 state_is 'd["items"][0]["status"]' completed
same_bytes() { [ "$(sha256sum <"$HOME/Fetched/$1")" = "$(sha256sum <"$tmp/www/$1")" ]; }
check "with the file's SHA-256" same_bytes typed.bin
sleep 1
shot one_row

# --- a signed browser offer shows as a second row without a reload.
answer=$(offer "http://127.0.0.1:$nginx_port/offered.bin")
check "the signed offer is taken" test "$answer" = '{"id":2}'
check "and completes" wait_for 60 state_is 'd["items"][1]["status"]' completed
check "with the file's SHA-256" same_bytes offered.bin
sleep 1
shot two_rows
# The list's second row, under the first: dark before the offer, text after.
second_row_lit() {
  local bright
  bright=$(convert "$tmp/$1.png" -crop 700x56+0+210 +repage -format '%[fx:maxima.r]' info:)
  awk -v b="$bright" 'BEGIN { exit !(b > 0.6) }'
}
check "the list had one row before the offer" eval '! second_row_lit one_row'
check "the offer shows as a second row in the open page" second_row_lit two_rows

# --- the drawer's speed limit goes to the state file once the field is left.
xdotool windowactivate --sync "$window" 2>/dev/null
xdotool mousemove --window "$window" 1124 25 click 1
sleep 1
# Focus starts on the drawer's close button; the speed limit is four stops on.
xdotool key --clearmodifiers Tab Tab Tab Tab
xdotool type --delay 10 "10M"
xdotool key --clearmodifiers Tab
sleep 0.5
shot drawer
check "the speed limit lands in the state file" wait_for 10 state_is 'd["settings"]["speed_limit"]' 10485760
xdotool key --clearmodifiers Escape
sleep 0.5

# --- the theme chosen in the header is the one the next start paints.
xdotool mousemove --window "$window" 1036 25 click 1
check "the header's switch makes the page light" wait_for 10 painted_on FFFFFF
close_kelp
start_kelp "$tmp/kelp.log"
check "the light theme survives a restart" wait_for 30 painted_on FFFFFF
shot light
close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
