#!/usr/bin/env bash
# Runs the paste road against the target window; both under the X server of with_xvfb.sh.
# Usage: paste_e2e.sh HOST TARGET SLOW_OWNER
set -euo pipefail
host=$1 target=$2 slow_owner=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/murvelle-paste-e2e.XXXXXX")
target_pid=""
cleanup() {
  if [[ -n "$target_pid" ]]; then
    kill "$target_pid" 2>/dev/null || true
    wait "$target_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
"$target" 40,120 >"$work/report" &
target_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$work/report" 2>/dev/null && break
  sleep 0.05
done
grep -q '^ready' "$work/report" || { echo "the target window did not start" >&2; exit 1; }
"$host" "$work/report" "$slow_owner" "$target"
