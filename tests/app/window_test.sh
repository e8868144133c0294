#!/usr/bin/env bash
# The real window under a virtual display and its own session bus, with HOME
# and the XDG folders in a temporary folder.
#   window_test.sh <kelp> <kelp-shell-probe>
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
in_display "$@"

kelp=$(realpath "$1")
probe=$(realpath "$2")
begin_run

one_window_at() {  # one_window_at <w> <h>
  local ids
  ids=$(kelp_windows)
  [ "$(echo "$ids" | grep -c .)" -eq 1 ] || return 1
  xdotool getwindowgeometry "$ids" | grep -q "Geometry: $1x$2"
}

node "$here/listener.mjs" "$tmp/port" "$tmp/connections" &
pids+=($!)
wait_for 10 test -s "$tmp/port" || { echo "FAIL the loopback listener did not start"; exit 1; }
port=$(cat "$tmp/port")

start_openbox

# --- the program: one window, painted dark, single instance, closes with 0.
use_home "$tmp/first"
start_kelp "$tmp/kelp.log"
check "one window named Kelp at 1180x760" wait_for 60 one_window_at 1180 760
check "the page paints its text on #0b0b0d" wait_for 60 painted_on 0B0B0D
[ -n "${KELP_WINDOW_SHOT:-}" ] && grab root "$KELP_WINDOW_SHOT"

# No zoom: Ctrl with plus, minus or the mouse wheel leaves the page as it was.
same_after_zoom_keys() {
  local id
  id=$(kelp_window)
  grab "$id" "$tmp/before.png" || return 1
  timeout 10 xdotool windowfocus --sync "$id" 2>/dev/null
  point_at "$id" "$at_page"
  xdotool key --window "$id" ctrl+plus ctrl+plus ctrl+equal ctrl+minus ctrl+minus ctrl+minus
  xdotool keydown ctrl click 4 click 4 click 5 keyup ctrl
  sleep 1
  grab "$id" "$tmp/after.png" || return 1
  # The lower part of the window only: the command bar above it has the focus
  # and its caret blinks, while a zoom would move everything.
  local lower="1180x400+0+360"
  [ "$(compare -metric AE "$tmp/before.png[$lower]" "$tmp/after.png[$lower]" null: 2>&1)" = "0" ]
}
check "zoom shortcuts do not zoom the page" same_after_zoom_keys

# A later copy, with a link as argument, under a user folder of its own: it
# hands over and leaves that folder untouched (no state, no web view data).
use_home "$tmp/second"
before=$(find "$tmp/second" | sort)
start=$(date +%s%N)
timeout 15 "$kelp" "http://127.0.0.1:$port/file.bin" >"$tmp/second.log" 2>&1
second_rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
echo "second start took ${elapsed_ms} ms"
check "a second start exits 0 within the hand-over bound" test "$second_rc" -eq 0
check "a second start leaves its user folders as they were" test "$before" = "$(find "$tmp/second" | sort)"
check "still one window after the second start" one_window_at 1180 760

close_kelp
check "closing the window ends the program with status 0" test "$kelp_status" -eq 0
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"

# --- the view's locks and the command channel, in the same window through the probe.
use_home "$tmp/probe"
target="http://127.0.0.1:$port/"
"$probe" \
  "location.href = '$target'; await new Promise(r => setTimeout(r, 1500)); return location.href" \
  "const a = document.createElement('a'); a.href = '${target}link'; document.body.append(a); a.click(); await new Promise(r => setTimeout(r, 1500)); return location.href" \
  "return window.open('${target}popup') === null" \
  "try { await fetch('${target}fetch'); return 'fetched'; } catch (e) { return 'refused'; }" \
  "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true'; document.head.append(s); return window.inlineRan === undefined" \
  "const post = m => window.webkit.messageHandlers.kelp.postMessage(m); const sorted = v => v && typeof v === 'object' && !Array.isArray(v) ? Object.fromEntries(Object.keys(v).sort().map(k => [k, sorted(v[k])])) : v; const answers = [await post({cmd: 'foo', args: {}}), await post({cmd: 'plugin:window|set_title', args: {title: 'x'}}), await post({cmd: 'echo', args: {id: 3, deleteFile: false}}), await post({cmd: 'later'}), await post('nonsense')]; return answers.map(a => JSON.stringify(sorted(JSON.parse(a))))" \
  "const seen = []; window.__kelpEmit = (n, p) => seen.push([n, p]); const payload = JSON.stringify({file_name: \"a'b\\\"</script>\u2028\"}); await window.webkit.messageHandlers.kelp.postMessage({cmd: 'emit', args: {event: 'kelp://item', payload}}); await new Promise(r => setTimeout(r, 500)); return JSON.stringify(seen) === JSON.stringify([['kelp://item', payload]])" \
  "localStorage.setItem('kelp.theme', 'light'); return true" \
  >"$tmp/probe.out" 2>"$tmp/probe.err"
cat "$tmp/probe.out"
line() { sed -n "${1}p" "$tmp/probe.out"; }
check "a navigation to an http link is refused" test "$(line 1)" = 'ok "kelp://app/index.html"'
check "a clicked http link is refused" test "$(line 2)" = 'ok "kelp://app/index.html"'
check "no new window opens" test "$(line 3)" = 'ok true'
check "a fetch from the page is refused" test "$(line 4)" = 'ok "refused"'
check "an inline script does not run" test "$(line 5)" = 'ok true'
check "nothing reached the loopback listener" test ! -s "$tmp/connections"
# Keys are compared sorted: WebKit does not always keep an object's key order
# on its way to the native side, and nothing reads arguments by position.
expected='ok ["{\"error\":\"command foo not found\",\"ok\":false}","{\"error\":\"command plugin:window|set_title not allowed\",\"ok\":false}","{\"ok\":true,\"value\":{\"deleteFile\":false,\"id\":3}}","{\"ok\":true,\"value\":null}","{\"error\":\"malformed command message\",\"ok\":false}"]'
check "commands answer one envelope each" test "$(line 6)" = "$expected"
check "an event reaches the page with its payload as sent" test "$(line 7)" = 'ok true'

# Local storage survives the end of the program.
"$probe" "return localStorage.getItem('kelp.theme') + ' ' + document.documentElement.dataset.theme" \
  >"$tmp/probe2.out" 2>>"$tmp/probe.err"
check "local storage survives a restart and theme-init applies it" test "$(cat "$tmp/probe2.out")" = 'ok "light light"'

finish
