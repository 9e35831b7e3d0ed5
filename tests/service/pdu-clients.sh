#!/usr/bin/env bash
# The pdudaemon front as labs reach it, with no pdudaemon: labgrid's PDUDaemonDriver switching and
# cycling a relay over HTTP, a client of the line protocol, each followed by /power/status and by
# what reached the board (the reboot timed there); then what is refused: a bad PDU name or port,
# a cross-site request, an address that is not allowed.
set -euo pipefail
quenvord="$1" board="$2" python="${3:-/usr/bin/python3}"
source "$(dirname "${BASH_SOURCE[0]}")/../support/service.sh"

# Every line the board prints, with when it came (ns).
"$board" --script > >(while IFS= read -r line; do printf '%s %s\n' "$(date +%s%N)" "$line"; done \
  >"$work/board.out") &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/board.out" ] && break; sleep 0.1; done
port="/dev/$(head -n 1 "$work/board.out" | cut -d' ' -f2)"

# start_service [ALLOW LINE]: (re)starts quenvord; sets http and tcp (host:port).
start_service() {
  cat >"$work/quenvord.conf" <<CONF
[http]
listen = 127.0.0.1:0
[pdu]
listen = 127.0.0.1:0
tcp-listen = 127.0.0.1:0
alias.dut = bench:7
${1:-}
[state]
file = state.json
[board.bench]
port = $port
on-connect = leave
CONF
  run_quenvord "$quenvord"
  http="$(log_match 's|.*pdudaemon front on http://\([^ ]*\).*|\1|p')"
  tcp="$(log_match 's|.*pdudaemon front on tcp://\([^ ]*\).*|\1|p')"
  [ -n "$http" ] && [ -n "$tcp" ] || {
    cat "$work/quenvord.log"
    echo "FAIL: quenvord did not start its pdudaemon front" >&2
    exit 1
  }
}

# expect NAME EXPECTED GOT
expect() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: '$3', not '$2'"; fi
}
# status RELAY: what /power/status says of bench's relay.
status() { curl -s "http://$http/power/status?hostname=bench&port=$1"; }
# line TEXT: sends TEXT as pdudaemon's own client does (no end of line) and prints the answer.
line() {
  "$python" - "$tcp" "$1" <<'PY'
import socket, sys
host, port = sys.argv[1].rsplit(':', 1)
with socket.create_connection((host, int(port)), timeout=10) as s:
    s.sendall(sys.argv[2].encode())
    answer = b''
    try:
        while chunk := s.recv(4096):
            answer += chunk
    except ConnectionResetError:
        pass
print(answer.decode().strip())
PY
}
# board_at TEXT [AFTER-NS]: when the board first showed TEXT (after AFTER-NS), in ns.
board_at() {
  awk -v text="$1" -v after="${2:-0}" '$1 > after && substr($0, index($0, " ") + 1) == text \
    { print $1; exit }' "$work/board.out"
}

start_service

if "$python" -c 'import labgrid' 2>/dev/null; then
  cat >"$work/labgrid.yaml" <<YAML
targets:
  main:
    resources:
      PDUDaemonPort:
        host: '$http'
        pdu: bench
        index: 6
    drivers:
      PDUDaemonDriver:
        delay: 1.0
YAML
  cat >"$work/labgrid-pdu.py" <<'PY'
import subprocess, sys
from labgrid import Environment
power = Environment(sys.argv[1]).get_target('main').get_driver('PowerProtocol')
def status():
    return subprocess.run(sys.argv[2:], capture_output=True, text=True, check=True).stdout.strip()
power.on()
assert status() == 'on', 'not on after on(): ' + status()
power.off()
assert status() == 'off', 'not off after off(): ' + status()
power.cycle()
assert status() == 'on', 'not on after cycle(): ' + status()
PY
  if "$python" "$work/labgrid-pdu.py" "$work/labgrid.yaml" curl -s \
    "http://$http/power/status?hostname=bench&port=6" >"$work/out" 2>&1; then
    echo "ok: labgrid's PDUDaemonDriver on, off, cycle"
  else
    fail "labgrid's PDUDaemonDriver: $(cat "$work/out")"
  fi
  # The board saw on, off, then the cycle's off and, a second later, its on.
  first_off="$(board_at "relay 6 off")"
  cycle_off="$(board_at "relay 6 off" "${first_off:-0}")"
  cycle_on="$(board_at "relay 6 on" "${cycle_off:-0}")"
  if [ -z "$cycle_off" ] || [ -z "$cycle_on" ]; then
    fail "the board did not see the cycle: $(cat "$work/board.out")"
  else
    waited=$(((cycle_on - cycle_off) / 1000000))
    # A second, give or take the stamps' own jitter here; tst_pduservice times it closely.
    if [ "$waited" -ge 800 ] && [ "$waited" -lt 6000 ]; then
      echo "ok: the cycle's on came ${waited} ms after its off"
    else
      fail "the cycle's on came ${waited} ms after its off, not 1 s"
    fi
  fi
else
  fail "labgrid is not installed (python3-labgrid)"
fi

# The line protocol, as pdudaemon's own client sends it.
expect "line: on" ack "$(line 'bench 8 on')"
expect "status after on" on "$(status 8)"
expect "line: reboot" ack "$(line 'bench 8 reboot 1')"
expect "status in the reboot" off "$(status 8)"
for _ in $(seq 100); do [ "$(status 8)" = on ] && break; sleep 0.1; done
expect "status after the reboot" on "$(status 8)"
reboot_off="$(board_at "relay 8 off")"
reboot_on="$(board_at "relay 8 on" "${reboot_off:-0}")"
if [ -n "$reboot_off" ] && [ -n "$reboot_on" ] && \
  [ $(((reboot_on - reboot_off) / 1000000)) -ge 800 ]; then
  echo "ok: the line's reboot was on again after its delay"
else
  fail "the line's reboot at the board: $(grep 'relay 8' "$work/board.out")"
fi
expect "line: off by echo and nc's way, with its end" ack "$(line $'bench 8 off\n')"
expect "status after off" off "$(status 8)"
expect "status of a relay never switched" unknown "$(status 9)"

# Refused: what pdudaemon refuses, answered as it does, and nothing switched.
refusals_from="$(date +%s%N)"
expect "bad PDU name" "500 Invalid request" \
  "$(curl -s -w '%{http_code} ' -o "$work/body" "http://$http/power/control/on?hostname=lab&port=8"; cat "$work/body")"
expect "bad port" "500 Invalid request" \
  "$(curl -s -w '%{http_code} ' -o "$work/body" "http://$http/power/control/on?hostname=bench&port=17"; cat "$work/body")"
expect "line: bad PDU name" nack "$(line 'lab 8 on')"
expect "line: bad port" nack "$(line 'bench 0 on')"
expect "a cross-site request" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' \
    "http://$http/power/control/on?hostname=bench&port=8")"
expect "a cross-site request, as a browser marks it" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' -H 'Sec-Fetch-Site: cross-site' \
    "http://$http/power/control/on?hostname=bench&port=8")"
expect "alias" "200" \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://$http/power/control/on?alias=dut")"
expect "status by alias" on "$(curl -s "http://$http/power/status?alias=dut")"
expect "relay 8 untouched by what was refused" off "$(status 8)"
refusals_from="$(date +%s%N)"

# A lab network that this machine is not in: loopback is refused too.
start_service "allow = 192.0.2.0/24"
expect "an address that is not allowed" 403 \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://$http/power/control/on?hostname=bench&port=8")"
expect "an address that is not allowed, line protocol" "" "$(line 'bench 8 on')"
sleep 0.5
expect "nothing reached the board" "" "$(board_at "relay 8 on" "$refusals_from")"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all pdudaemon clients passed"
