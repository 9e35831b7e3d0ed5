#!/usr/bin/env bash
# The API as common clients use it, each as its users call it: curl (-d, --data-binary, -T, a
# token in the URL), httpie, wget, busybox wget and labgrid's REST power driver (model: rest, a
# token in its URL). Then trust of loopback: tools on this machine without a token, every other
# address and anything a proxy forwards still needing one.
set -euo pipefail
quenvord="$1" board="$2" python="${3:-/usr/bin/python3}"
source "$(dirname "${BASH_SOURCE[0]}")/../support/service.sh"
export HOME="$work" HTTPIE_CONFIG_DIR="$work/httpie"

start_board "$board"
port="$board_port"
secret="clients-0123456789abcdef"

# start_service [LISTEN] [EXTRA [http] LINE]: (re)starts quenvord; sets url.
start_service() {
  cat >"$work/quenvord.conf" <<CONF
[http]
listen = ${1:-127.0.0.1:0}
token.panel = control:$secret
${2:-}
[state]
file = state.json
[board.bench]
port = $port
on-connect = leave
interlock.blind = 3,4
CONF
  run_quenvord "$quenvord"
  hostport="${url#http://}"
}

# run NAME COMMAND...: the client must succeed as its users would check it.
run() {
  local name="$1"
  shift
  if "$@" >"$work/out" 2>"$work/err" </dev/null; then
    echo "ok: $name"
  else
    fail "$name (exit $?): $(cat "$work/out" "$work/err")"
  fi
}
# status EXPECTED NAME CURL-ARGUMENTS...
status() {
  local expected="$1" name="$2" got
  shift 2
  got="$(curl -s -o "$work/body" -w '%{http_code}' "$@")"
  if [ "$got" = "$expected" ]; then echo "ok: $name ($got)"; else
    fail "$name: $got, not $expected: $(cat "$work/body")"
  fi
}
bearer=(-H "Authorization: Bearer $secret")
# value RELAY EXPECTED: what the service says relay RELAY commands.
value() {
  local got
  got="$(curl -s "${bearer[@]}" "$url/api/v1/boards/bench/relays/$1/value")"
  [ "$got" = "$2" ] || fail "relay $1 is '$got', not '$2'"
}

start_service
relays="$url/api/v1/boards/bench/relays"
in_url="http://x:$secret@$hostport/api/v1/boards/bench/relays"

# curl: -d and --data-binary send form data; -T sends a file as it is, newline and all.
run "curl -d" curl -sf "${bearer[@]}" -X PUT -d 1 "$relays/1/value"
value 1 1
run "curl --data-binary" curl -sf "${bearer[@]}" -X PUT --data-binary 0 "$relays/1/value"
value 1 0
echo 1 >"$work/one"
run "curl -T" curl -sf "${bearer[@]}" -T "$work/one" "$relays/2/value"
value 2 1
run "curl -X POST, no body" curl -sf "${bearer[@]}" -X POST "$relays/2/toggle"
value 2 0
run "curl -d, JSON" curl -sf "${bearer[@]}" -H "Content-Type: application/json" -X PUT \
  -d '{"on":true}' "$relays/3"
value 3 1
run "curl, token in the URL" curl -sf -X PUT -d 0 "$in_url/3/value"
value 3 0
run "curl --json pulse" curl -sf "${bearer[@]}" -X POST "$relays/9/pulse" \
  -H "Content-Type: application/json" -d '{"ms":50}'

# httpie, as its scripting advice says (--ignore-stdin, --check-status): JSON from key:=value
# items, nothing at all for a bare POST, Basic from the URL.
httpie=(http --ignore-stdin --check-status -q)
run "httpie PUT JSON" "${httpie[@]}" -A bearer -a "$secret" PUT "$relays/4" on:=true
value 4 1
run "httpie POST, no body" "${httpie[@]}" -A bearer -a "$secret" POST "$relays/4/toggle"
value 4 0
run "httpie, token in the URL, raw body" "${httpie[@]}" PUT "$in_url/5/value" --raw 1
value 5 1
run "httpie GET" "${httpie[@]}" "$in_url/5/value"

# wget: form data for --body-data; credentials only when told to send them unasked, since the
# service never asks with a Basic challenge.
run "wget --body-data" wget -q -O /dev/null --header "Authorization: Bearer $secret" \
  --method=PUT --body-data=1 "$relays/6/value"
value 6 1
run "wget POST, no body" wget -q -O /dev/null --header "Authorization: Bearer $secret" \
  --method=POST "$relays/6/toggle"
value 6 0
run "wget, token in the URL" wget -q -O /dev/null --auth-no-challenge --method=PUT \
  --body-data=1 "$in_url/7/value"
value 7 1

# busybox wget (Alpine, embedded) cannot PUT: it POSTs the value as form data, credentials from
# the URL sent unasked.
if command -v busybox >/dev/null 2>&1; then
  run "busybox wget --post-data" busybox wget -q -O /dev/null \
    --header "Authorization: Bearer $secret" --post-data=1 "$relays/13/value"
  value 13 1
  run "busybox wget, token in the URL" busybox wget -q -O /dev/null --post-data=0 \
    "$in_url/13/value"
  value 13 0
else
  fail "busybox is not installed"
fi

# labgrid's NetworkPowerDriver as configured by a user: model rest, the token in its URL.
if "$python" -c 'import labgrid' 2>/dev/null; then
  cat >"$work/labgrid.yaml" <<YAML
targets:
  main:
    resources:
      NetworkPowerPort:
        model: rest
        host: 'http://x:$secret@$hostport/api/v1/boards/bench/relays/{index}/value'
        index: 8
    drivers:
      NetworkPowerDriver: {}
YAML
  cat >"$work/labgrid-power.py" <<'PY'
import sys
from labgrid import Environment
power = Environment(sys.argv[1]).get_target('main').get_driver('PowerProtocol')
power.on()
assert power.get() is True, 'not on after on()'
power.off()
assert power.get() is False, 'not off after off()'
power.cycle()
assert power.get() is True, 'not on after cycle()'
PY
  run "labgrid model: rest" "$python" "$work/labgrid-power.py" "$work/labgrid.yaml"
  value 8 1
else
  fail "labgrid is not installed (python3-labgrid)"
fi

# pdudaemon's localcmdline driver runs these through a shell, with %s the port; the token is read
# from a file, out of the process list and of pdudaemon.conf.
printf 'Authorization: Bearer %s\n' "$secret" >"$work/quenvor.header"
cmd_on="curl -fsS -o /dev/null -X PUT -d 1 -H @$work/quenvor.header $relays/%s/value"
cmd_off="curl -fsS -o /dev/null -X PUT -d 0 -H @$work/quenvor.header $relays/%s/value"
# shellcheck disable=SC2059
run "pdudaemon cmd_on" sh -c "$(printf "$cmd_on" 12)"
value 12 1
# shellcheck disable=SC2059
run "pdudaemon cmd_off" sh -c "$(printf "$cmd_off" 12)"
value 12 0

# Refusals: a cross-site POST needs no preflight in a browser, so its Origin refuses it.
status 403 "cross-site POST without a body" "${bearer[@]}" -X POST \
  -H "Origin: http://evil.example" "$relays/8/toggle"
status 403 "cross-site POST, Origin null" "${bearer[@]}" -X POST -H "Origin: null" \
  "$relays/8/toggle"
value 8 1
# The preflight a cross-site PUT needs is never granted.
curl -s -D "$work/headers" -o /dev/null -X OPTIONS -H "Origin: http://evil.example" \
  -H "Access-Control-Request-Method: PUT" "$relays/8/value"
if grep -qi '^Access-Control-Allow' "$work/headers"; then
  fail "a preflight was granted: $(cat "$work/headers")"
fi
status 401 "no token" -X PUT -d 1 "$relays/10/value"
status 401 "wrong token in the URL" -X PUT -d 1 \
  "http://x:wrong-0123456789abcdef@$hostport/api/v1/boards/bench/relays/10/value"
status 409 "relay 10 untouched, still unknown" "${bearer[@]}" "$relays/10/value"
curl -s -D "$work/headers" -o /dev/null "$relays/10/value"
if grep -qi '^WWW-Authenticate:.*basic' "$work/headers"; then
  fail "a Basic challenge, which a browser would prompt for and keep"
fi
status 415 "form data to a JSON route" "${bearer[@]}" -X PUT -d on=1 "$relays/10"
grep -q 'application/json' "$work/body" || fail "the 415 does not say what to send"
status 400 "value 2" "${bearer[@]}" -X PUT -d 2 "$relays/10/value"

# Loopback trusted: tools on this machine need no token; a proxy's requests and other
# addresses still do.
start_service "127.0.0.1:0" "loopback = control"
status 200 "loopback control, no token" -X PUT -d 1 "$url/api/v1/boards/bench/relays/11/value"
status 401 "loopback control, forwarded by a proxy" -X PUT -d 1 \
  -H "X-Forwarded-For: 203.0.113.9" "$url/api/v1/boards/bench/relays/11/value"
status 401 "loopback control, through a proxy that says Via" -X PUT -d 1 -H "Via: 1.1 proxy" \
  "$url/api/v1/boards/bench/relays/11/value"
status 401 "loopback control, a wrong token" -X PUT -d 1 \
  -H "Authorization: Bearer wrong-0123456789abcdef" "$url/api/v1/boards/bench/relays/11/value"
start_service "127.0.0.1:0" "loopback = read"
status 200 "loopback read, GET" "$url/api/v1/boards/bench"
status 403 "loopback read, PUT" -X PUT -d 0 "$url/api/v1/boards/bench/relays/11/value"
# Another address of this machine, if it has one, is not loopback.
other="$( (ip -o -4 addr show scope global 2>/dev/null || true) | awk '{print $4}' | cut -d/ -f1 \
  | head -n 1)"
if [ -n "$other" ]; then
  start_service "$other:0" "loopback = control"
  status 401 "loopback control, from $other" "$url/api/v1/boards/bench"
  status 200 "loopback control, from $other with a token" "${bearer[@]}" \
    "$url/api/v1/boards/bench"
else
  echo "skip: no address beyond loopback"
fi

for log in "$work/quenvord.log"; do
  if grep -q "$secret" "$log"; then fail "the token is in the log"; fi
done
[ "$failures" -eq 0 ] && echo "all good"
exit "$failures"
