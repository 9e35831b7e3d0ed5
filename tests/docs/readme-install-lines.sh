#!/usr/bin/env bash
# Every "apt-get install" line of the README that builds from source names every package that the
# default build needs, so that a user who copies it gets a build that configures.
set -euo pipefail
root="$1"
source "$root/scripts/setup"
failures=0
lines=0
# A command continued with backslashes is one line.
while IFS= read -r line; do
  [[ $line == *"apt-get install"* && $line == *cmake* ]] || continue
  lines=$((lines + 1))
  for package in "${QUENVOR_BUILD_PACKAGES[@]}"; do
    if ! grep -qw -- "$package" <<<"$line"; then
      echo "FAIL: the README's line '$line' lacks $package" >&2
      failures=$((failures + 1))
    fi
  done
done < <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$root/README.md")
if [ "$lines" -lt 2 ]; then
  echo "FAIL: found $lines install lines in the README, expected the source and .deb ones" >&2
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "ok: $lines install lines name every package the build needs"
exit $((failures > 0))
