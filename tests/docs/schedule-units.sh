#!/usr/bin/env bash
# The schedule units as the package installs them: every OnCalendar= line of the timer template
# and of the README is one that systemd-analyze takes; then the service template's ExecStart=,
# expanded as systemd expands it (its EnvironmentFile=, the credential directory %d), switches a
# relay of a running quenvord, and its exit status says why when it cannot.
set -euo pipefail
root="$1" quenvorctl="${2:-}" quenvord="${3:-}" board="${4:-}"
source "$(dirname "${BASH_SOURCE[0]}")/../support/service.sh"

timer="$root/packaging/quenvor-switch@.timer"
grep -q '^Persistent=true$' "$timer" || fail "the timer template is not Persistent=true"
if command -v systemd-analyze >/dev/null; then
  mapfile -t calendars < <(sed -n 's/^[#[:space:]]*OnCalendar=//p' "$timer" "$root/README.md")
  [ "${#calendars[@]}" -ge 2 ] || fail "the timer template shows no OnCalendar= example"
  for calendar in "${calendars[@]}"; do
    if systemd-analyze calendar "$calendar" >/dev/null 2>&1; then
      echo "ok: OnCalendar=$calendar"
    else
      fail "systemd-analyze calendar refuses '$calendar'"
    fi
  done
else
  echo "SKIP: systemd-analyze is not installed (Debian: systemd), calendar lines not checked"
fi

if [ ! -x "$quenvorctl" ] || [ ! -x "$quenvord" ] || [ ! -x "$board" ]; then
  echo "SKIP: no quenvord and quenvor-board to run the service template against"
  [ "$failures" -eq 0 ]
  exit
fi

# The unit as an install writes it, naming this build's quenvorctl (scripts/package-test checks
# that the package installs both units).
unit="$work/quenvor-switch@.service"
sed "s|@bindir@|$(dirname "$quenvorctl")|" "$root/packaging/quenvor-switch@.service.in" >"$unit"

start_board "$board"
secret="schedule-0123456789abcdef"
cat >"$work/quenvord.conf" <<CONF
[http]
listen = 127.0.0.1:0
token.timer = control:$secret
[state]
file = state.json
[board.bench]
port = $board_port
CONF
run_quenvord "$quenvord"

# run_instance ENV-FILE-TEXT TOKEN: runs ExecStart= as systemd would for one instance; prints
# its exit status.
run_instance() {
  local exec
  exec="$(sed -n 's/^ExecStart=//p' "$unit")"
  mkdir -p "$work/credentials"
  printf '%s\n' "$2" >"$work/credentials/quenvor-token"
  printf '%s\n' "$1" >"$work/instance.env"
  (
    set +e
    QUENVOR_URL="$(sed -n 's/^Environment=QUENVOR_URL=//p' "$unit")"
    # As systemd reads an EnvironmentFile=: KEY=VALUE, the value whole, quotes taken off.
    while IFS='=' read -r key rest; do
      rest="${rest#\"}" && rest="${rest%\"}"
      printf -v "$key" '%s' "$rest"
    done <"$work/instance.env"
    exec="${exec//%d/$work/credentials}"
    exec="${exec//\$\{QUENVOR_URL\}/$QUENVOR_URL}"
    # $QUENVOR_ACTION unbraced: systemd splits it into words, as the shell does here.
    exec="${exec//\$QUENVOR_ACTION/$QUENVOR_ACTION}"
    # shellcheck disable=SC2086
    $exec >"$work/out" 2>&1
    echo $?
  )
}
# value RELAY: what the service commands relay RELAY.
value() {
  curl -s -H "Authorization: Bearer $secret" "$url/api/v1/boards/bench/relays/$1/value"
}

status="$(run_instance "QUENVOR_URL=$url
QUENVOR_ACTION=\"--board bench on 3\"" "$secret")"
if [ "$status" = 0 ] && [ "$(value 3)" = 1 ]; then echo "ok: the morning's instance switched relay 3 on"
else fail "the morning's instance: exit $status, relay 3 '$(value 3)': $(cat "$work/out")"; fi
status="$(run_instance "QUENVOR_URL=$url
QUENVOR_ACTION=--board bench off 3" "$secret")"
if [ "$status" = 0 ] && [ "$(value 3)" = 0 ]; then echo "ok: the evening's instance switched it off"
else fail "the evening's instance: exit $status, relay 3 '$(value 3)': $(cat "$work/out")"; fi
status="$(run_instance "QUENVOR_URL=$url
QUENVOR_ACTION=--board bench on 3" "wrong-0123456789abcdef")"
if [ "$status" = 2 ] && [ "$(value 3)" = 0 ]; then echo "ok: a wrong token: exit 2, nothing switched"
else fail "a wrong token: exit $status, relay 3 '$(value 3)'"; fi
status="$(run_instance "QUENVOR_URL=http://127.0.0.1:1
QUENVOR_ACTION=--board bench on 3" "$secret")"
if [ "$status" = 3 ]; then echo "ok: the service down: exit 3"
else fail "the service down: exit $status: $(cat "$work/out")"; fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "the schedule units work as installed"
