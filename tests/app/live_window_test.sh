#!/usr/bin/env bash
# A download over two uplinks in the real program, its live views watched in
# the detail panel. The program, the virtual display and the session bus run
# in a client network namespace with two veth uplinks to a server namespace,
# where nginx serves the file through tc shaping: slow while the test looks,
# however long that takes on a busy machine, then fast.
#
#   client                     server (nginx on 10.79.0.1)
#   up0 10.71.0.2/24   --   s0 10.71.0.1/24, 2 Mbit/s towards the client
#   up1 10.72.0.2/24   --   s1 10.72.0.1/24, 2 Mbit/s towards the client
#
#   live_window_test.sh <kelp> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"

# The server's rate towards the client over one uplink. Segmentation offload
# makes 64 KiB packets that a smaller bucket drops.
shape() {  # shape <server device> <rate>
  tc -n "$KELP_SERVER_NS" qdisc replace dev "$1" root tbf rate "$2" burst 256kb latency 100ms
}

if [ -z "${KELP_CLIENT_NS:-}" ]; then
  why=""
  if [ "$(id -u)" -ne 0 ]; then
    why="needs root to create network namespaces"
  elif ! ip netns list >/dev/null 2>&1; then
    why="iproute2 \`ip netns\` is not available"
  fi
  if [ -n "$why" ]; then
    [ "${CI:-}" = true ] && { echo "FAIL the test cannot run in CI: $why"; exit 1; }
    echo "SKIP $why"
    exit 77
  fi

  # Namespaces are named kelp-<pid>-...: the ones of a run that no longer
  # runs are removed here (and by the other namespace tests).
  for ns in $(ip netns list | awk '{print $1}' | grep '^kelp-[0-9]*-'); do
    owner=${ns#kelp-}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || ip netns del "$ns" 2>/dev/null
  done
  export KELP_CLIENT_NS=kelp-$$-window-client KELP_SERVER_NS=kelp-$$-window-server
  remove_namespaces() { ip netns del "$KELP_CLIENT_NS" 2>/dev/null; ip netns del "$KELP_SERVER_NS" 2>/dev/null; }
  trap remove_namespaces EXIT
  must() { "$@" || { echo "FAIL $*"; exit 1; }; }
  link_up() { ip -n "$1" -o link show dev "$2" | grep -q ' state UP '; }

  must ip netns add "$KELP_CLIENT_NS"
  must ip netns add "$KELP_SERVER_NS"
  must ip -n "$KELP_CLIENT_NS" link set lo up
  must ip -n "$KELP_SERVER_NS" link set lo up
  for i in 0 1; do
    must ip -n "$KELP_CLIENT_NS" link add "up$i" type veth peer name "s$i" netns "$KELP_SERVER_NS"
    must ip -n "$KELP_CLIENT_NS" addr add "10.7$((i + 1)).0.2/24" dev "up$i"
    must ip -n "$KELP_SERVER_NS" addr add "10.7$((i + 1)).0.1/24" dev "s$i"
    must ip -n "$KELP_CLIENT_NS" link set "up$i" up
    must ip -n "$KELP_SERVER_NS" link set "s$i" up
    must shape "s$i" 2mbit
  done
  must ip -n "$KELP_SERVER_NS" addr add 10.79.0.1/32 dev lo
  # The kernel reports a new link as running up to a second later.
  for i in 0 1; do
    wait_for 10 link_up "$KELP_CLIENT_NS" "up$i" || { echo "FAIL up$i is not running"; exit 1; }
    wait_for 10 link_up "$KELP_SERVER_NS" "s$i" || { echo "FAIL s$i is not running"; exit 1; }
  done
  must ip -n "$KELP_CLIENT_NS" route add default via 10.71.0.1 dev up0 metric 100
  must ip -n "$KELP_CLIENT_NS" route add default via 10.72.0.1 dev up1 metric 200

  ip netns exec "$KELP_CLIENT_NS" "$0" "$@"
  exit $?
fi

in_display "$@"

kelp=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
here=$(cd "$(dirname "$0")" && pwd)
begin_run
start_openbox

downloading_user "$tmp/user"
# 48 MiB over 2 x 2 Mbit/s: more than a minute and a half.
head -c 50331648 /dev/urandom >"$tmp/www/big.bin"
chmod -R a+rX "$tmp/www"
start_nginx "$tmp" "$tmp/www" 10.79.0.1 8080 "$KELP_SERVER_NS"

start_kelp "$tmp/kelp.log"
check "the page paints on its dark background" wait_for 60 painted_on 0B0B0D
window=$(kelp_window)

answer=$(offer "http://10.79.0.1:8080/big.bin")
check "the offer is taken" test "$answer" = '{"id":1}'
running() { state_is 'd["items"][0]["status"]' running; }
check "the download runs" wait_for 60 running

# --- the item selected, its detail panel scrolled until the chart is in view.
activate "$window"
click_at "$window" "$at_first_row"
chart_in_view() {  # scrolls the detail panel one step when the chart is not yet in view
  shot detail || return 1
  local box
  box=$(python3 "$here/chart_box.py" "$tmp/detail.png" "$chart_left_from" "$chart_left_to")
  [ -n "$box" ] && return 0
  # shellcheck disable=SC2086
  xdotool mousemove --window "$window" $at_detail_panel click 5
  return 1
}
# Each try takes a screenshot, seconds apiece on a machine that runs the whole
# suite beside this test.
check "the chart comes into view" wait_for 90 chart_in_view
# The pointer off the chart: a hover draws a read-out on it.
point_at "$window" "$at_off_chart"
sleep 0.5

# --- the chart looked at until it has moved.
chart() {  # chart <name>: the chart of a new screenshot into $tmp/<name>-chart.png
  local box
  shot "$1" || return 1
  local box
  box=$(python3 "$here/chart_box.py" "$tmp/$1.png" "$chart_left_from" "$chart_left_to")
  [ -n "$box" ] && convert "$tmp/$1.png" -crop "$box" +repage "$tmp/$1-chart.png"
}
chart first
chart_moved() {
  chart second || return 1
  changed=$(compare -metric AE "$tmp/first-chart.png" "$tmp/second-chart.png" null: 2>&1)
  awk -v n="$changed" 'BEGIN { exit !(n + 0 > 100) }'
}
check "the chart moves" wait_for 60 chart_moved
echo "chart pixels changed: $changed"
check "the download was still running" running
[ -z "$shots" ] || cp "$tmp/first-chart.png" "$tmp/second-chart.png" "$shots/"

# --- the file, and a share of it over each uplink.
shape s0 200mbit
shape s1 200mbit
check "the download completes" wait_for 120 state_is 'd["items"][0]["status"]' completed
check "with the file's bytes" same_file "$HOME/Fetched/big.bin" "$tmp/www/big.bin"
shot done
sent() { ip -n "$KELP_SERVER_NS" -s link show dev "$1" | awk '/TX:/ { getline; print $1; exit }'; }
for dev in s0 s1; do
  bytes=$(sent "$dev")
  echo "sent over $dev: $bytes bytes"
  check "the uplink behind $dev carried part of the file" test "${bytes:-0}" -gt 4194304
done

close_kelp
check "the program wrote nothing to stderr" test ! -s "$tmp/kelp.log"
finish
