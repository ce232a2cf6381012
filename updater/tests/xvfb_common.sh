# Shared by the updater's Xvfb scripts (sourced first): private network and
# process namespaces, a work folder removed at the end, a private display,
# nginx on 127.0.0.1:8081 serving "$work/www", and a wait for a condition.

# Re-runs the script (its path and arguments given) inside `unshare -n -p`:
# port 8081 is fixed, and the processes it looks for must be its own.
enter_namespaces() {
  if [ "$(id -u)" != 0 ]; then
    echo "every test skipped: needs root to run in private network and process namespaces (unshare -n -p)"
    exit 0
  fi
  if [ -z "${ECG_XVFB_INSIDE:-}" ]; then
    export ECG_XVFB_INSIDE=1
    exec unshare -n -p -f --kill-child --mount-proc sh -c 'ip link set lo up && "$0" "$@"' "$@"
  fi
}

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

# Sets bin (the folder with the updater and its plug-ins) and out from the
# script's two arguments, makes $work and the list pids that the clean-up
# kills.
prepare_work() {
  bin=$(realpath "$1")
  out=$(realpath -m "$2")
  mkdir -p "$out"
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}

# Waits up to 30 s for a condition.
wait_for() {
  for _ in $(seq 300); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  return 1
}

# A display of our own, on a number drawn from 100-999 (the scripts run in a
# process namespace of their own, where Xvfb would take a display whose lock
# names a process outside); another number when that one is taken. Sets
# DISPLAY.
start_xvfb() {
  local xvfb
  for _ in $(seq 20); do
    : >"$work/display"
    Xvfb ":$((100 + RANDOM % 900))" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do
      [ -s "$work/display" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$work/display" ] && break
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  done
  pids+=("$xvfb")
  wait_for "[ -s '$work/display' ]"
  export DISPLAY=":$(cat "$work/display")"
}

# nginx on 127.0.0.1:8081 over "$work/www", logging to "$work/access.log":
# the program scripts/setup unpacked, else the one in PATH. Every file it
# writes lies in "$work".
start_nginx() {
  local nginx="${ECG_TEST_PEERS_DIR:-/opt/ecg-test-peers}/bin/nginx"
  [ -x "$nginx" ] || nginx=nginx
  cat > "$work/nginx.conf" <<CONF
daemon off; user root; pid $work/nginx.pid; error_log $work/error.log;
events {}
http { access_log $work/access.log; client_body_temp_path $work/body;
  proxy_temp_path $work/proxy; fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi; scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:8081; root $work/www; } }
CONF
  "$nginx" -p "$work" -c "$work/nginx.conf" &
  wait_for "[ -s '$work/nginx.pid' ]"
}
