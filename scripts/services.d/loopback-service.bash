# Shared by the loopback servers of this folder, sourced by each (its name
# does not end in .sh, so scripts/test does not take it for a service).
#   service_begin NAME "$@"   reads "start|stop STATE_DIR [OWNER_PID]" into
#                             cmd, state, owner and dir (STATE_DIR/NAME);
#                             does "stop" and refuses other commands itself
#   stop                      stops the server by dir/NAME.pid
#   free_ports N              N loopback ports free just now, on one line
#   with_test_user_lock CMD   runs CMD holding the lock under which the
#                             system user kivoro-test is made
#   watch_owner               with OWNER_PID, the server also stops once that
#                             process ends (a test program that crashed
#                             leaves none behind)

service_begin() {
  service=$1
  shift
  cmd=${1:-}
  state=${2:-}
  owner=${3:-}
  if [ -z "$cmd" ] || [ -z "$state" ]; then
    echo "usage: $0 start|stop STATE_DIR" >&2
    exit 2
  fi
  dir="$state/$service"
  if [ "$cmd" = stop ]; then
    stop
    exit 0
  fi
  if [ "$cmd" != start ]; then
    echo "unknown command $cmd" >&2
    exit 2
  fi
}

stop() {
  if [ -f "$dir/$service.pid" ]; then
    local pid
    pid=$(cat "$dir/$service.pid")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -f "$dir/$service.pid" "$state/$service.pid"
  fi
}

free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

with_test_user_lock() {
  exec 9>/tmp/kivoro-test-user.lock
  flock 9
  "$@"
  flock -u 9
  exec 9>&-
}

watch_owner() {
  if [ -n "$owner" ]; then
    # Watches both by process id; ends with the server. Its output goes
    # nowhere, so the reader of the service's lines is not kept waiting.
    nohup bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
                   kill "$2" 2>/dev/null || true' _ "$owner" "$(cat "$state/$service.pid")" >/dev/null 2>&1 </dev/null &
  fi
}
