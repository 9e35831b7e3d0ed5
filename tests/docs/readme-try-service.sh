#!/usr/bin/env bash
# The README's "Try the service without hardware" block, run as written: only the service's path,
# its port and /tmp are moved into a scratch folder, so that it touches nothing of this machine.
# usage: readme-try-service.sh README QUENVORD_DIR BOARD_DIR CTL_DIR
set -euo pipefail
readme="$1" quenvord="$2" board_dir="$3" ctl_dir="$4"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in $(jobs -p) "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

block="$(awk '/^### Try the service without hardware/ { in_section = 1; next }
  in_section && /^```sh$/ { in_block = 1; next }
  in_block && /^```$/ { exit }
  in_block { print }' "$readme")"
[ -n "$block" ] || { echo "FAIL: no sh block under 'Try the service without hardware'" >&2; exit 1; }

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# The README's own /tmp/ and port first: the build's path may hold either (a clone in /tmp).
block="${block//\/tmp\//$scratch/}"
block="${block//8417/$port}"
block="${block//\/usr\/sbin\/quenvord/$quenvord}"

# A person types the next line after the service has started; a script has to wait for it.
mkdir "$scratch/bin"
cat > "$scratch/bin/quenvorctl" <<SHIM
#!/usr/bin/env bash
for _ in \$(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/boards" && break
  sleep 0.1
done
exec "$ctl_dir/quenvorctl" "\$@"
SHIM
chmod +x "$scratch/bin/quenvorctl"

cd "$scratch"
# The block leaves the board and the service running in the background: they are this shell's
# jobs, ended by the trap above.
status=0
PATH="$scratch/bin:$board_dir:$PATH" bash -e -c "$block; jobs -p > '$scratch/pids'" \
  >"$scratch/output" 2>&1 || status=$?
mapfile -t pids < <(cat "$scratch/pids" 2>/dev/null; pgrep -f "$scratch/" || true)
output="$(cat "$scratch/output")"
if [ "$status" -ne 0 ]; then
  echo "$output"
  echo "FAIL: the README's block stopped with exit code $status" >&2
  exit 1
fi
echo "$output"
if grep -Eq '^ *5 +on +Pump' <<<"$output"; then
  echo "ok: the README's try-out switched relay 5 on through the service"
else
  echo "FAIL: the README's try-out did not show relay 5 on" >&2
  exit 1
fi
