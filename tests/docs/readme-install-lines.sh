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

# Each by-hand build configures a folder of its own with the service in it, even where an earlier
# panel-only build (what scripts/run makes) left a cache saying QUENVOR_SERVICE=OFF.
run_folder="$(sed -n 's#^quenvor_build "$QUENVOR_ROOT/\([^"]*\)".*#\1#p' "$root/scripts/run")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
configures=0
while IFS= read -r line; do
  configures=$((configures + 1))
  read -r -a words <<<"$line"
  folder="${words[4]}"
  if [ "$folder" = "$run_folder" ]; then
    echo "FAIL: the README's '$line' builds in $folder, scripts/run's panel-only folder" >&2
    failures=$((failures + 1))
  fi
  cmake -S "$root" -B "$scratch/$folder" -DQUENVOR_SERVICE=OFF -DQUENVOR_TESTS=OFF >/dev/null
  cmake -S "$root" -B "$scratch/$folder" "${words[@]:5}" >/dev/null
  if cmake --build "$scratch/$folder" --target help | grep -qw quenvord; then
    echo "ok: '$line' over a panel-only cache builds and installs quenvord"
  else
    echo "FAIL: '$line' over a panel-only cache leaves quenvord out" >&2
    failures=$((failures + 1))
  fi
done < <(grep -E '^cmake -S \. -B [^ ]+ ' "$root/README.md")
if [ "$configures" -lt 2 ]; then
  echo "FAIL: found $configures by-hand cmake lines in the README, expected the source and .deb ones" >&2
  failures=$((failures + 1))
fi
exit $((failures > 0))
