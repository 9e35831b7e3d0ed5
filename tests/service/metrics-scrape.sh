#!/usr/bin/env bash
# /metrics as Prometheus reads it: parsed by prometheus_client's own text parser (and checked by
# promtool where it is installed) after each step of a script: changes from two sources, a lost
# and regained link, the saves they made; a read token to scrape, none refused.
set -euo pipefail
quenvord="$1" board="$2" python="${3:-/usr/bin/python3}"
source "$(dirname "${BASH_SOURCE[0]}")/../support/service.sh"
"$python" -c 'import prometheus_client' 2>/dev/null || {
  echo "FAIL: prometheus_client is not installed (python3-prometheus-client)" >&2
  exit 1
}

"$board" --script --link "$work/board" >"$work/board.out" 2>&1 &
board_pid=$!
pids+=("$board_pid")
for _ in $(seq 100); do [ -L "$work/board" ] && break; sleep 0.1; done
# A broker for the board's MQTT connection, where mosquitto is installed.
mqtt=""
if command -v mosquitto >/dev/null; then
  broker_port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker_port" >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pids+=($!)
  mqtt="[mqtt]
broker = mqtt://127.0.0.1:$broker_port
discovery ="
else
  echo "note: mosquitto is not installed; the MQTT series are not checked"
fi
control="metrics-control-0123456789"
read="metrics-read-0123456789ab"
cat >"$work/quenvord.conf" <<CONF
[http]
listen = 127.0.0.1:0
token.panel = control:$control
token.prometheus = read:$read
[state]
file = state.json
[board.bench]
port = $work/board
on-connect = leave
label.2 = Pump
$mqtt
CONF
run_quenvord "$quenvord"

# check STEP 'NAME{LABELS}=VALUE'...: scrapes and compares each series (a value of ">0" is any
# positive one); a series missing is 'absent'.
check() {
  local step="$1"
  shift
  curl -sf -H "Authorization: Bearer $read" "$url/metrics" >"$work/metrics" \
    || { fail "$step: the scrape failed"; return; }
  if command -v promtool >/dev/null; then
    promtool check metrics <"$work/metrics" >/dev/null 2>&1 \
      || fail "$step: promtool: $(promtool check metrics <"$work/metrics" 2>&1 | head -n 3)"
  fi
  if "$python" - "$work/metrics" "$@" >"$work/check" 2>&1 <<'PY'; then
import sys
from prometheus_client.parser import text_string_to_metric_families
series = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for sample in family.samples:
        labels = ','.join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
        series[f'{sample.name}{{{labels}}}'] = sample.value
wrong = []
for expected in sys.argv[2:]:
    name, value = expected.rsplit('=', 1)
    got = series.get(name, 'absent')
    ok = (got != 'absent' and got > 0) if value == '>0' else \
        (got == 'absent' if value == 'absent' else got != 'absent' and got == float(value))
    if not ok:
        wrong.append(f'{name} is {got}, not {value}')
print('\n'.join(wrong))
sys.exit(1 if wrong else 0)
PY
    echo "ok: $step"
  else
    fail "$step: $(cat "$work/check")"
  fi
}
api() { curl -sf -o /dev/null -H "Authorization: Bearer $control" "$@"; }
relays="$url/api/v1/boards/bench/relays"

check "at the start" 'quenvor_link_up{board="bench"}=1' \
  'quenvor_relay_on{board="bench",label="Pump",relay="2"}=absent' \
  'quenvor_failsafes_running{board="bench"}=0' 'quenvor_event_clients{}=0' \
  'quenvor_relay_switches_total{board="bench",source="http"}=absent'

api -X PUT -H 'Content-Type: application/json' -d '{"on":true}' "$relays/2"
api -X PUT -H 'X-Quenvor-Source: cli' -d 1 "$relays/3/value"
api -X PUT -H 'X-Quenvor-Source: cli' -d 0 "$relays/3/value"
check "after three changes, each answered once saved" \
  'quenvor_relay_on{board="bench",label="Pump",relay="2"}=1' \
  'quenvor_relay_on{board="bench",label="",relay="3"}=0' \
  'quenvor_relay_changed_timestamp_seconds{board="bench",label="Pump",relay="2"}=>0' \
  'quenvor_relay_switches_total{board="bench",source="http"}=1' \
  'quenvor_relay_switches_total{board="bench",source="cli"}=2' \
  'quenvor_saves_total{outcome="ok"}=>0' 'quenvor_save_seconds_count{}=>0' \
  'quenvor_save_seconds_bucket{le="+Inf"}=>0' 'quenvor_history_journal_bytes{}=>0' \
  'quenvor_http_requests_total{route="/api/v1/boards/{board}/relays/{relay}",status="200"}=1' \
  'quenvor_http_requests_total{route="/api/v1/boards/{board}/relays/{relay}/value",status="200"}=2' \
  'quenvor_link_lost_total{board="bench"}=absent'
for _ in $(seq 50); do
  grep -q 'relay 3 off' "$work/board.out" && break
  sleep 0.1
done
check "the bytes on the line" 'quenvor_line_sent_bytes_total{board="bench"}=15' \
  'quenvor_commands_sent_total{board="bench"}=3' 'quenvor_commands_queued_total{board="bench"}=3'

# The board pulled out and plugged in again: the link goes down, then comes back.
kill -USR1 "$board_pid"
for _ in $(seq 100); do
  grep -q 'bench.*lost\|lost.*bench' "$work/quenvord.log" && break
  sleep 0.1
done
for _ in $(seq 150); do
  curl -sf -H "Authorization: Bearer $read" "$url/metrics" \
    | grep -q '^quenvor_link_reconnects_total{board="bench"} 1' && break
  sleep 0.1
done
# With on-connect = leave, a board back from an outage is in a state nobody knows.
check "after a lost link and its return" 'quenvor_link_lost_total{board="bench"}=1' \
  'quenvor_link_reconnects_total{board="bench"}=1' 'quenvor_link_up{board="bench"}=1' \
  'quenvor_relay_on{board="bench",label="Pump",relay="2"}=absent'

if [ -n "$mqtt" ]; then
  for _ in $(seq 100); do
    curl -sf -H "Authorization: Bearer $read" "$url/metrics" \
      | grep -q '^quenvor_mqtt_connected{board="bench"} 1' && break
    sleep 0.1
  done
  check "on the broker" 'quenvor_mqtt_connected{board="bench"}=1' \
    'quenvor_mqtt_published_total{board="bench"}=>0' 'quenvor_mqtt_received_total{board="bench"}=>0'
fi

status="$(curl -s -o /dev/null -w '%{http_code}' "$url/metrics")"
[ "$status" = 401 ] && echo "ok: no token: 401" || fail "no token: $status, not 401"
status="$(curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer wrong-0123456789abcdef' \
  "$url/metrics")"
[ "$status" = 401 ] && echo "ok: a wrong token: 401" || fail "a wrong token: $status, not 401"
check "the refused scrapes counted" 'quenvor_http_requests_total{route="/metrics",status="401"}=2'

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "the metrics follow the script"
