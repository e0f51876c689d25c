#!/usr/bin/env bash
# The real program under a private X server (run through with_xvfb.sh): it creates its data
# folder and log file, shows "Murvelle" at 680x570 and, with no tray host to bring it back,
# ends on a close request; with a portable marker beside the executable everything goes under Data/.
# Usage: app_window_e2e.sh BINARY X11_WINDOW_TOOL
set -uo pipefail
binary=$(realpath "$1")
xwin=$(realpath "$2")
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for EXPECTED_STATE: poll the window's state for up to 20 s
  for _ in $(seq 200); do
    state=$("$xwin" info Murvelle 2>/dev/null)
    [[ "$state" == *"$1"* ]] && return 0
    sleep 0.1
  done
  echo "window state: ${state:-none}"
  return 1
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT

# Per-user start.
data="$HOME/.local/share/com.ostrel58.murvelle"
"$binary" >"$HOME/out.log" 2>&1 &
pid=$!; pids+=("$pid")
check "main window is shown at 680x570" wait_for "680x570 viewable"
check "data folder created" test -d "$data"
check "log file written" test -f "$data/logs/murvelle.log"
# No tray host on this display: nothing could show the window again, so the close ends the program.
"$xwin" close Murvelle
ended() { ! kill -0 "$pid" 2>/dev/null; }
for _ in $(seq 200); do ended && break; sleep 0.1; done
check "close request without a tray ends the program" ended
wait "$pid" 2>/dev/null; code=$?
check "and its exit code is 0" test "$code" -eq 0

# Portable start: a copy of the program's files with a marker beside them.
port=$(mktemp -d "${TMPDIR:-/tmp}/murvelle-portable.XXXXXX")
built=$(dirname "$binary")
cp "$binary" "$port/murvelle"
cp -a "$built/lib" "$built/resources" "$built"/*.so "$port/"
printf 'Tovik Portable Mode\n' >"$port/portable"
rm -rf "$data"
"$port/murvelle" >"$HOME/portable.log" 2>&1 &
pid=$!; pids+=("$pid")
check "portable: main window shown" wait_for "viewable"
check "portable: log file under Data/logs" test -f "$port/Data/logs/murvelle.log"
check "portable: web-view data under Data/webview" test -d "$port/Data/webview"
check "portable: nothing in the per-user folder" test ! -e "$data"
check "portable: data folder named on stderr" grep -q "^\[portable\] data dir: $port/Data\$" "$HOME/portable.log"
kill "$pid"; wait "$pid" 2>/dev/null
rm -rf "$port"

echo "$failures failed"
[[ $failures -eq 0 ]]
