#!/usr/bin/env bash
# Time from process start to a viewable main window, and the idle memory of the running
# program (its own process plus the web engine's helpers) once the window shows.
# Usage: bench/startup_bench.sh [build/murvelle] [runs]
set -uo pipefail
BIN=$(realpath "${1:-build/murvelle}")
RUNS=${2:-5}
# Finds the real top-level window (GTK also gives its small leader window the title).
XWIN=$(realpath "${XWIN:-$(dirname "$BIN")/tests/e2e/x11_window}")
TMP=$(mktemp -d)
for n in $(seq 150 190); do [ -e "/tmp/.X11-unix/X$n" ] || { DNUM=$n; break; }; done
Xvfb ":$DNUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
trap 'kill $XVFB 2>/dev/null; rm -rf "$TMP"' EXIT
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DNUM" ] && break; sleep 0.05; done
export DISPLAY=":$DNUM" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1

descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
pss_kb() {  # PSS of a process and all its descendants
  local total=0 p
  for p in $1 $(descendants "$1"); do
    [ -r "/proc/$p/smaps_rollup" ] || continue
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo $total
}

for i in $(seq 1 "$RUNS"); do
  home="$TMP/home$i"; mkdir -p "$home"
  start=$(date +%s%N)
  HOME="$home" XDG_DATA_HOME="$home/.local/share" "$BIN" >/dev/null 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 1 400); do
    if "$XWIN" info Murvelle 2>/dev/null | grep -q "viewable"; then shown=$(date +%s%N); break; fi
    sleep 0.01
  done
  if [ -z "$shown" ]; then echo "run $i: window did not show"; kill $pid; continue; fi
  sleep 3
  echo "run $i: first window $(( (shown - start) / 1000000 )) ms, idle memory (PSS, with web processes) $(( $(pss_kb $pid) / 1024 )) MiB"
  kill $pid; wait $pid 2>/dev/null
done
