#!/usr/bin/env bash
# The API as curl sees it: quenvord on a quenvor-board, a few requests, their status codes and
# what reached the board.
set -euo pipefail
quenvord="$1" board="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../support/service.sh"

start_board "$board"
port="$board_port"
cat >"$work/quenvord.conf" <<CONF
[http]
listen = 127.0.0.1:0
token.panel = control:curl-0123456789abcdef
[state]
file = state.json
[board.bench]
port = $port
on-connect = off
CONF
run_quenvord "$quenvord"

check() { # expected-status curl-arguments...
  local expected="$1"
  shift
  local status
  status="$(curl -s -o "$work/body" -w '%{http_code}' "$@")"
  if [ "$status" = "$expected" ]; then
    echo "ok: $status $*"
  else
    echo "FAIL: $status (not $expected) for $* : $(cat "$work/body")" >&2
    failures=$((failures + 1))
  fi
}
token=(-H "Authorization: Bearer curl-0123456789abcdef")
json=(-H "Content-Type: application/json")
relay="$url/api/v1/boards/bench/relays"

check 401 "$url/api/v1/boards"
check 200 "${token[@]}" "$url/api/v1/boards"
check 200 "${token[@]}" "${json[@]}" -X PUT -d '{"on":true}' "$relay/5"
check 200 "${token[@]}" -X PUT -H "Content-Type: text/plain" -d '1' "$relay/6/value"
check 415 "${token[@]}" -X PUT -d 'on=1' "$relay/7"
check 400 "${token[@]}" "${json[@]}" -X PUT -d '{"on":true}' "$relay/17"
check 404 "${token[@]}" "${json[@]}" -X PUT -d '{"on":true}' "$url/api/v1/boards/none/relays/1"
check 421 "${token[@]}" -H "Host: rebound.example" "$url/api/v1/boards"
check 413 "${token[@]}" "${json[@]}" -X PUT --data-binary "@/dev/fd/3" "$relay/5" \
  3< <(head -c 40000 /dev/zero | tr '\0' ' ')
check 200 "${token[@]}" "$relay/6/value"
[ "$(cat "$work/body")" = "1" ] || { echo "FAIL: value is '$(cat "$work/body")'" >&2; failures=$((failures + 1)); }
# A power cycle of the board's default length: curl -X POST sends no body.
check 200 "${token[@]}" -X POST "$relay/7/cycle"
# The history's query, as curl -G builds it; the change above names the token, not its secret.
check 200 "${token[@]}" -G -d relay=5 -d limit=10 "$url/api/v1/boards/bench/history"
grep -q '"who":"panel"' "$work/body" ||
  { echo "FAIL: history is $(cat "$work/body")" >&2; failures=$((failures + 1)); }
check 400 "${token[@]}" -G -d limit=0 "$url/api/v1/boards/bench/history"
if grep -q "curl-0123456789abcdef" "$work/quenvord.log"; then
  echo "FAIL: the token is in the log" >&2
  failures=$((failures + 1))
fi

# What reached the board, in order: the policy, the two accepted changes and the cycle, whose
# "on" comes 2 s after its "off".
for _ in $(seq 100); do [ "$(grep -c '^relay\|^all' "$work/board.out")" -ge 5 ] && break; sleep 0.1; done
expected=$'all off\nrelay 5 on\nrelay 6 on\nrelay 7 off\nrelay 7 on'
actual="$(grep '^relay\|^all' "$work/board.out")"
if [ "$actual" != "$expected" ]; then
  echo "FAIL: the board saw: $actual" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "all good"
exit "$failures"
