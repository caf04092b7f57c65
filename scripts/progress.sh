# Sourced by the scripts whose long steps print nothing of their own (a
# quiet pip install, a build under -q, a wait on another setup), so that a
# reader is told every 20 seconds that the step is still going.
#
#   start_ticking "setup: installing the dependencies"
#   ...the long step...
#   stop_ticking
#
# says "setup: installing the dependencies: still at it (40 s)" on stderr
# every 20 seconds in between. A script that ends on an error without
# stopping it needs nothing more: the ticker ends by itself, silently,
# within a second of the script that started it.

TICKER=

start_ticking() {
  local label=$1 caller=$$
  stop_ticking
  (
    elapsed=0
    while sleep 1 2>/dev/null && kill -0 "$caller" 2>/dev/null; do
      elapsed=$((elapsed + 1))
      if [ $((elapsed % 20)) = 0 ]; then echo "$label: still at it (${elapsed} s)" >&2; fi
    done
  ) >/dev/null &
  TICKER=$!
}

stop_ticking() {
  [ -n "$TICKER" ] || return 0
  kill "$TICKER" 2>/dev/null || true
  wait "$TICKER" 2>/dev/null || true
  TICKER=
}
