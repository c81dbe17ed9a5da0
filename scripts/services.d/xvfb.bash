#!/usr/bin/env bash
# A virtual X display of its own for one window-test program, so tests that
# run at the same time never send keys or clicks to each other's windows.
# Not a test-command service (it is not a .sh): each program starts its own.
#   xvfb.bash start STATE_DIR   starts Xvfb on a free display, writes
#                             STATE_DIR/xvfb.pid and prints KIVORO_TEST_DISPLAY=:N
#   xvfb.bash stop STATE_DIR    stops it by its process id
set -euo pipefail
cmd=${1:?usage: xvfb.bash start|stop STATE_DIR}
state=${2:?usage: xvfb.bash start|stop STATE_DIR}

case "$cmd" in
start)
  command -v Xvfb >/dev/null 2>&1 || { echo "xvfb.bash: Xvfb is not installed" >&2; exit 1; }
  mkdir -p "$state"
  # -displayfd makes Xvfb choose a free display and say which once it is ready.
  # 1300 high, so a portrait 800 x 1200 window is on the screen whole.
  rm -f "$state/xvfb.display"
  nohup Xvfb -displayfd 3 -screen 0 1600x1300x24 -nolisten tcp -noreset >"$state/xvfb.log" 2>&1 </dev/null 3>"$state/xvfb.display" &
  echo $! >"$state/xvfb.pid"
  for _ in $(seq 1 200); do
    [ -s "$state/xvfb.display" ] && break
    if ! kill -0 "$(cat "$state/xvfb.pid")" 2>/dev/null; then
      echo "xvfb.bash: Xvfb did not start:" >&2
      cat "$state/xvfb.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  [ -s "$state/xvfb.display" ] || { echo "xvfb.bash: Xvfb did not become ready" >&2; exit 1; }
  echo "KIVORO_TEST_DISPLAY=:$(head -n1 "$state/xvfb.display" | tr -d '[:space:]')"
  ;;
stop)
  if [ -f "$state/xvfb.pid" ]; then
    kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
    rm -f "$state/xvfb.pid"
  fi
  ;;
*)
  echo "usage: xvfb.bash start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
