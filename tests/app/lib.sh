# Helpers shared by the scripts that drive the real window. Sourced, not run.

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

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_nginx() {  # start_nginx <folder> <root>: serves <root>; sets nginx_port
  local dir=$1
  nginx_port=$(free_port)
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
  server { listen 127.0.0.1:$nginx_port; root $2; }
}
CONF
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" 2>>"$dir/nginx.err"
}

# The program under test is $kelp; what starts in the background joins pids.
kelp_window() { xdotool search --onlyvisible --name '^Kelp$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(kelp_window)" ]; }

start_kelp() {  # start_kelp <log>: one program in the background; sets kelp_pid
  "$kelp" >>"$1" 2>&1 &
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

bridge_port() { ss -Hltnp 2>/dev/null | grep "pid=$kelp_pid," | awk '{print $4}' | sed -n 's/^127\.0\.0\.1:\(4761[0-2]\)$/\1/p' | head -n 1; }
has_bridge_port() { [ -n "$(bridge_port)" ]; }

offer() {  # offer <url>: a browser offer signed with the state folder's token; prints the answer
  local port token ts body tag
  wait_for 10 has_bridge_port
  port=$(bridge_port)
  token=$(cat "$KELP_STATE_DIR/bridge-token")
  ts=$(($(date +%s%N) / 1000000))
  body="{\"url\":\"$1\",\"ts\":$ts}"
  tag=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$token" | awk '{print $NF}')
  curl -s --max-time 10 -H "Authorization: Kelp-HMAC $tag" -H 'Content-Type: application/json' \
    --data-binary "$body" "http://127.0.0.1:$port/v1/offer"
}
