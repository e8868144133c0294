#!/usr/bin/env bash
# The program's own start-up and commands in the real window, under a virtual
# display and a session bus of its own, HOME and the XDG folders in a
# temporary folder.
#   native_test.sh <kelp> <kelp-shell-probe>
set -uo pipefail

if [ -z "${KELP_NATIVE_TEST_INNER:-}" ]; then
  export KELP_NATIVE_TEST_INNER=1
  # WebKit paints nothing under Xvfb with its DMA-BUF renderer.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s '-screen 0 1400x900x24' dbus-run-session -- "$0" "$@"
fi

kelp=$(realpath "$1")
probe=$(realpath "$2")
tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  [ -n "${KELP_NATIVE_KEEP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT

passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "PASS $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
  fi
}

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

use_home() {  # use_home <folder>: a fresh user for what runs next
  export HOME=$1/home XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache XDG_CONFIG_HOME=$1/config
  export XDG_RUNTIME_DIR=$1/run
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

kelp_window() { xdotool search --onlyvisible --name '^Kelp$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(kelp_window)" ]; }

start_kelp() {  # start_kelp <log>: one program in the background; sets kelp_pid
  "$kelp" >"$1" 2>&1 &
  kelp_pid=$!
  pids+=($kelp_pid)
  wait_for 30 has_window
}

close_kelp() {
  local id
  id=$(kelp_window)
  [ -n "$id" ] && wmctrl -i -c "$(printf '0x%08x' "$id")"
  wait_for 15 sh -c "! kill -0 $kelp_pid 2>/dev/null"
  wait "$kelp_pid" 2>/dev/null
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

openbox >/dev/null 2>&1 &
pids+=($!)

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
use_home "$tmp/offer"
export KELP_STATE_DIR=$tmp/offer/state
mkdir -p "$KELP_STATE_DIR" "$tmp/www" "$HOME/Fetched"
printf '1\n' >"$KELP_STATE_DIR/bridge-autostart"
printf 'XDG_DOWNLOAD_DIR="$HOME/Fetched"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
head -c 3145728 /dev/urandom >"$tmp/www/file.bin"
chmod -R a+rX "$tmp/www" "$tmp/offer"
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $tmp/nginx-body;
  proxy_temp_path $tmp/nginx-proxy;
  fastcgi_temp_path $tmp/nginx-fastcgi;
  uwsgi_temp_path $tmp/nginx-uwsgi;
  scgi_temp_path $tmp/nginx-scgi;
  server { listen 127.0.0.1:$nginx_port; root $tmp/www; }
}
CONF
/usr/sbin/nginx -c "$tmp/nginx.conf" -p "$tmp" 2>>"$tmp/nginx.err"
start_kelp "$tmp/offer.log"
bridge_port() { ss -Hltnp 2>/dev/null | grep "pid=$kelp_pid," | awk '{print $4}' | sed -n 's/^127\.0\.0\.1:\(4761[0-2]\)$/\1/p' | head -n 1; }
has_bridge_port() { [ -n "$(bridge_port)" ]; }
wait_for 10 has_bridge_port
port=$(bridge_port)
token=$(cat "$KELP_STATE_DIR/bridge-token")
ts=$(($(date +%s%N) / 1000000))
body="{\"url\":\"http://127.0.0.1:$nginx_port/file.bin\",\"ts\":$ts}"
tag=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$token" | awk '{print $NF}')
answer=$(curl -s --max-time 10 -H "Authorization: Kelp-HMAC $tag" -H 'Content-Type: application/json' \
  --data-binary "$body" "http://127.0.0.1:$port/v1/offer")
echo "offer on port $port: $answer"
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
chooser() { xdotool search --onlyvisible --class 'kelp-shell-probe' 2>/dev/null | while read -r id; do
  [ "$(xdotool getwindowname "$id")" != "Kelp" ] && echo "$id"; done | head -n 1; }
has_chooser() { [ -n "$(chooser)" ]; }
check "the folder picker opens" wait_for 30 has_chooser
sleep 1
[ -n "${KELP_NATIVE_SHOT:-}" ] && import -window root "$KELP_NATIVE_SHOT"
id=$(chooser)
[ -n "$id" ] && xdotool windowactivate --sync "$id" key --clearmodifiers Escape
wait_for 15 sh -c "! kill -0 $probe_pid 2>/dev/null"
cat "$tmp/picker.out"
check "Escape answers null" test "$(cat "$tmp/picker.out")" = 'ok "{\"ok\":true,\"value\":null}"'

# Opened again, a folder typed and accepted is the answer.
"$probe" \
  "return await window.webkit.messageHandlers.kelp.postMessage({cmd: 'plugin:dialog|open', args: {options: {directory: true, defaultPath: '$tmp/picker/start'}}})" \
  >"$tmp/picker2.out" 2>>"$tmp/picker.err" &
probe_pid=$!
pids+=($probe_pid)
wait_for 30 has_chooser
sleep 1
id=$(chooser)
[ -n "$id" ] && xdotool windowactivate --sync "$id" key --clearmodifiers ctrl+l &&
  xdotool type --delay 20 "$tmp/picker/start/here" && sleep 0.5 && xdotool key Return
wait_for 15 sh -c "! kill -0 $probe_pid 2>/dev/null"
cat "$tmp/picker2.out"
check "an accepted folder is the answer" \
  test "$(cat "$tmp/picker2.out")" = "ok \"{\\\"ok\\\":true,\\\"value\\\":\\\"$tmp/picker/start/here\\\"}\""

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
