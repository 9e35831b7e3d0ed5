# Sourced by the shell tests that run quenvord on a software board: a scratch folder ($work) and
# the processes started ($pids), both gone on exit; failures counted; the board and the service
# started and waited for, so that a slow machine gives no false failure.
work="$(mktemp -d)"
pids=()
service_pid=""
failures=0
quenvor_test_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap quenvor_test_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# start_board BOARD [ARGS...]: starts quenvor-board with --script, writing to $work/board.out;
# sets board_port to the pseudo-terminal it serves.
start_board() {
  "$@" --script >"$work/board.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/board.out" ] && break; sleep 0.1; done
  board_port="/dev/$(head -n 1 "$work/board.out")"
}

# log_match SED: the first match of SED (a `sed -n` script) in quenvord's log, waited for (15 s).
log_match() {
  local value=""
  for _ in $(seq 150); do
    value="$(sed -n "$1" "$work/quenvord.log" | head -n 1)"
    [ -n "$value" ] && break
    sleep 0.1
  done
  printf '%s' "$value"
}

# run_quenvord QUENVORD: (re)starts the service on $work/quenvord.conf, its log in
# $work/quenvord.log; sets service_pid, and url to where its HTTP server listens.
run_quenvord() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid"
    wait "$service_pid" 2>/dev/null || true
  fi
  : >"$work/quenvord.log"
  "$1" --config "$work/quenvord.conf" 2>"$work/quenvord.log" &
  service_pid=$!
  pids+=("$service_pid")
  url="$(log_match 's/.*listening on \(http:[^ ]*\).*/\1/p')"
  [ -n "$url" ] || { cat "$work/quenvord.log"; echo "FAIL: quenvord did not start" >&2; exit 1; }
}
