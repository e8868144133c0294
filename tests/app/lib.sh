# Helpers shared by the scripts that drive the real window. Sourced, not run.

# Runs this script again under a virtual display and a session bus of its own,
# and returns only in that second run.
in_display() {  # in_display "$@"
  [ -n "${KELP_IN_DISPLAY:-}" ] && return 0
  export KELP_IN_DISPLAY=1
  # WebKit paints nothing under Xvfb with its DMA-BUF renderer.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s '-screen 0 1400x900x24' dbus-run-session -- "$0" "$@"
}

# A temporary folder for the run ($tmp) and the processes started in the
# background (pids), all gone when the script ends; KELP_KEEP=1 keeps the folder.
begin_run() {
  tmp=$(mktemp -d)
  # nginx's workers read the files they serve from here.
  chmod 755 "$tmp"
  pids=()
  trap end_run EXIT
}
end_run() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null
  if [ -n "${KELP_KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}

start_openbox() {
  openbox >/dev/null 2>&1 &
  pids+=($!)
}

finish() {  # the summary; after a failure, the end of what the programs wrote
  local log
  if [ "$failed" -gt 0 ]; then
    for log in "$tmp"/*.log; do
      [ -s "$log" ] && { echo "--- the end of $(basename "$log"):"; tail -n 40 "$log"; }
    done
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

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

# A fresh user (use_home) with a state folder of its own, offers from the
# browser started at once and the desktop's Downloads folder at $HOME/Fetched;
# files to serve go to $tmp/www.
downloading_user() {  # downloading_user <folder>
  use_home "$1"
  export KELP_STATE_DIR=$1/state
  mkdir -p "$KELP_STATE_DIR" "$tmp/www" "$HOME/Fetched"
  printf '1\n' >"$KELP_STATE_DIR/bridge-autostart"
  printf 'XDG_DOWNLOAD_DIR="$HOME/Fetched"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Serves <root> on the address (127.0.0.1 and a free port unless given), in
# the network namespace when one is named; sets nginx_port.
start_nginx() {  # start_nginx <folder> <root> [<address> <port> [<namespace>]]
  local dir=$1 address=${3:-127.0.0.1}
  nginx_port=${4:-$(free_port)}
  cat >"$dir/nginx.conf" <<CONF
daemon on;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events {}
http {
  access_log off;
  client_body_temp_path $dir/nginx-body;
  proxy_temp_path $dir/nginx-proxy;
  fastcgi_temp_path $dir/nginx-fastcgi;
  uwsgi_temp_path $dir/nginx-uwsgi;
  scgi_temp_path $dir/nginx-scgi;
  server { listen $address:$nginx_port; root $2; }
}
CONF
  ${5:+ip netns exec "$5"} /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" 2>>"$dir/nginx.err"
}

same_file() { cmp -s "$1" "$2"; }  # same_file <file> <file>: the same bytes

# Where the scripts point, click and look in the window. They assume the
# program's window at its first size, 1180x760, and the page's layout in it:
# the header across the top (the brand at its left, the theme switch and
# "⚙ Setup" at its right end), the command bar under it, the download list on
# the left and the detail panel on the right; rows are 56 px high. Positions
# are "x y" in the window, areas geometry for convert -crop.
at_page="600 400"            # the list's empty part; under the scrim while the drawer is open
at_theme_switch="1036 25"    # the header's "[ DARK ]" / "[ LIGHT ]"
at_setup_button="1124 25"    # the header's "⚙ Setup"
at_first_row="200 168"       # the list's first row, with or without a message line above the list
at_command_input="400 74"    # the command bar's input
at_command_bar_edge="0 70"   # the command bar's left edge, in the accent while it holds the focus
at_detail_panel="960 400"    # inside the detail panel, where the wheel scrolls it
at_off_chart="300 600"       # on the list, away from the chart: a hover draws a read-out on it
header_area=200x52+0+0       # the header's brand, text on the background
first_row_area=700x56+0+152  # the list's first row
second_row_area=700x56+0+210 # the list's second row
bridge_tag_area=220x30+960+730 # the status bar's right end: "browser [:port]" and the version
chart_left_from=760          # the detail panel's padding, where the chart's frame starts
chart_left_to=800

# The setup drawer's Tab stops, counted from its close button, where focus
# lands when it opens. Forwards: Change, the two counts, the speed limit.
# Backwards (the drawer keeps Tab inside it): reduce motion, five accents, two
# themes, the browser's autostart switch, then Copy beside the pairing code.
drawer_tabs_to_change=1
drawer_tabs_to_speed_limit=4
drawer_back_tabs_to_copy=10

click_at() {  # click_at <window> <position>
  # shellcheck disable=SC2086 # a position is two words
  xdotool mousemove --window "$1" $2 click 1
}
point_at() {  # point_at <window> <position>
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" $2
}
press_tab() {  # press_tab <count> [shift]: Tab (or Shift+Tab) that many times
  local keys=() i
  for ((i = 0; i < $1; i++)); do keys+=("${2:+$2+}Tab"); done
  xdotool key --clearmodifiers --delay 50 "${keys[@]}"
}

# The program under test is $kelp; what starts in the background joins pids.
kelp_windows() { xdotool search --onlyvisible --name '^Kelp$' 2>/dev/null; }
kelp_window() { kelp_windows | head -n 1; }
has_window() { [ -n "$(kelp_window)" ]; }
# Bounded: --sync waits for good on a window that never becomes active.
activate() { timeout 10 xdotool windowactivate --sync "$1" 2>/dev/null; }
# Bounded, and never without a window: import asks for a click then.
grab() {  # grab <window id or root> <png>
  [ -n "$1" ] && timeout 20 import -window "$1" "$2" 2>/dev/null
}

start_kelp() {  # start_kelp <log>: one program in the background; sets kelp_pid
  "$kelp" >>"$1" 2>&1 &
  kelp_pid=$!
  pids+=($kelp_pid)
  # Its own window: a copy of an earlier section still running would show
  # one, and this start would have handed over to it and ended.
  wait_for 60 has_own_window
}
has_own_window() { [ -n "$(xdotool search --onlyvisible --pid "$kelp_pid" --name '^Kelp$' 2>/dev/null)" ]; }

close_kelp() {  # closes the window; sets kelp_status (124: the program did not end)
  local id
  id=$(kelp_window)
  [ -n "$id" ] && wmctrl -i -c "$(printf '0x%08x' "$id")"
  kelp_status=124
  # Generous: under the sanitizers on a loaded machine the exit (the leak check
  # included) can take many seconds, and a copy still running would take the
  # next start's window for its own.
  if wait_for 60 sh -c "! kill -0 $kelp_pid 2>/dev/null"; then
    wait "$kelp_pid" 2>/dev/null
    kelp_status=$?
  else
    # Said, and ended, so that the next start is not handed over to it.
    echo "close_kelp: the program $kelp_pid had not ended 60 s after its window was closed; killed" >&2
    kill -KILL "$kelp_pid" 2>/dev/null
    wait "$kelp_pid" 2>/dev/null
  fi
}

# A dialog of the process: a visible window other than the main one, of a
# dialog's size (tooltips are windows too).
dialog_of() {  # dialog_of <pid>
  local id
  for id in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = Kelp ] && continue
    xdotool getwindowgeometry "$id" 2>/dev/null |
      awk -F'[ x]+' '/Geometry/ { exit !($3 >= 300 && $4 >= 200) }' && echo "$id" && return
  done
}

bridge_port() { ss -Hltnp 2>/dev/null | grep "pid=$kelp_pid," | awk '{print $4}' | sed -n 's/^127\.0\.0\.1:\(4761[0-2]\)$/\1/p' | head -n 1; }
has_bridge_port() { [ -n "$(bridge_port)" ]; }

offer() {  # offer <url>: a browser offer signed with the state folder's token; prints the answer
  local port token ts body tag
  wait_for 60 has_bridge_port
  port=$(bridge_port)
  token=$(cat "$KELP_STATE_DIR/bridge-token")
  ts=$(($(date +%s%N) / 1000000))
  body="{\"url\":\"$1\",\"ts\":$ts}"
  tag=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$token" | awk '{print $NF}')
  curl -s --max-time 60 -H "Authorization: Kelp-HMAC $tag" -H 'Content-Type: application/json' \
    --data-binary "$body" "http://127.0.0.1:$port/v1/offer"
}

# Screenshots of the window: $tmp/<name>.png, and a copy in $shots when set.
shot() {  # shot <name>
  grab "$(kelp_window)" "$tmp/$1.png" || return 1
  [ -z "${shots:-}" ] || cp "$tmp/$1.png" "$shots/$1.png"
}
pixel() { convert "$tmp/$1.png" -format "%[hex:p{$2,$3}]" info: | cut -c1-6; }

# The page is up once the header's text shows on the page's background.
painted_on() {  # painted_on <background hex>
  local contrast
  shot painted || return 1
  # shellcheck disable=SC2086
  [ "$(pixel painted $at_page)" = "$1" ] || return 1
  contrast=$(convert "$tmp/painted.png" -crop "$header_area" +repage -format '%[fx:maxima.r-minima.r]' info:)
  awk -v c="$contrast" 'BEGIN { exit !(c > 0.6) }'
}

# What the page shows once it is ready for input, on the dark theme's colours:
# the command bar focused (after a click on its input), and the browser
# link's port in the status bar (the drawer's pairing code is there then).
command_bar_focused() {
  shot focus || return 1
  # shellcheck disable=SC2086
  [ "$(pixel focus $at_command_bar_edge)" = 22D3EE ]
}
bridge_shown() {
  local n
  shot bridge || return 1
  n=$(convert "$tmp/bridge.png" -crop "$bridge_tag_area" +repage -alpha off -fuzz 15% \
    -fill black +opaque '#22d3ee' -fill white -opaque '#22d3ee' -colorspace gray -format '%[fx:round(mean*w*h)]' info:)
  [ "${n:-0}" -gt 10 ]
}

# A Python expression over downloads.json (as d) in the state folder.
state() { python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" \
  "$KELP_STATE_DIR/downloads.json" "$1" 2>/dev/null; }
state_is() { [ "$(state "$1")" = "$2" ]; }

# The window as assistive technology reads it (a11y.py); its errors go to
# $tmp/a11y.log.
a11y() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/a11y.py" "$@" 2>>"$tmp/a11y.log"; }
# focus_is <role> <name>: the object with the focus, each an extended regular
# expression for the whole field. The whole answer is read first: grep -q
# leaves early, and a writer cut off fails the pipe.
focus_is() { grep -Eq "^$1	$2	" <<<"$(a11y focused)"; }
click_screen() {  # click_screen <"x y">: a click at a point of the screen (a11y where)
  # shellcheck disable=SC2086 # a position is two words
  xdotool mousemove $1 click 1
}

# Scenes: the probe's window with downloads sent in as the program's events.
# What every scene's script starts with: the window at the scene's size, the
# fonts loaded, and helpers to send items and to wait for the page to settle.
prelude='
const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => setTimeout(r, 300));
};
for (let i = 0; i < 600 && (innerWidth !== W || innerHeight !== H); i++) await new Promise((r) => setTimeout(r, 100));
if (innerWidth !== W || innerHeight !== H) return `window is ${innerWidth}x${innerHeight}`;
await document.fonts.ready;
const MiB = 1048576;
const send = (item) => window.__kelpEmit("kelp://item", JSON.stringify({
  urls: [`https://mirror.example.org/pub/file${item.id}.iso`], dir: "/home/user/Downloads",
  file_name: `file${item.id}.iso`, error: null, path: null, size: 64 * MiB, done: 0,
  added_at: 0, finished_at: null, snapshot: null, ...item }));
const route = (id, label, rate) => ({ id, label, bytes: 0, rate, connections: 6, target: 6, health: "active", error: null });
const running = (rate) => ({ phase: "downloading", rate, eta_secs: 3725, connections: 12, sources: 1,
  routes: [route("eth0", "Wired", rate / 2), route("wlan0", "Wi-Fi", rate / 2)], map: [], verdict: "network",
  notes: [], resumable: true, shared_uplink: false });
'

# scene <name> <width> <height> <script>: the probe's window ($probe) at that
# size runs the script; its answer goes to $tmp/<name>.out and the window to <name>.png.
scene() {
  local name=$1 w=$2 h=$3 script=$4 id
  "$probe" --hold "const W = $w, H = $h; $prelude $script" >"$tmp/$name.out" 2>>"$tmp/probe.log" &
  local pid=$!
  wait_for 60 has_window || { kill "$pid"; return 1; }
  id=$(kelp_window)
  xdotool windowsize "$id" "$w" "$h"
  # The script itself waits up to a minute for the window's size.
  wait_for 120 test -s "$tmp/$name.out"
  echo "$name: $(cat "$tmp/$name.out")"
  shot "$name"
  wmctrl -i -c "$(printf '0x%08x' "$id")"
  wait_for 15 sh -c "! kill -0 $pid 2>/dev/null" || kill "$pid"
  wait "$pid" 2>/dev/null
  return 0
}
answer_is() { [ "$(cat "$tmp/$1.out")" = "ok $2" ]; }
