#!/usr/bin/env bash
# Runs a command under a private X server, with a throw-away HOME and the environment
# WebKitGTK needs as root without a GPU. The server is stopped by the pid recorded here.
# Nothing in it may reach outside the machine: the program's update checks go to loopback
# unless the check sets its own service, and every process runs with the network guard
# (net_guard.c), so a name resolved or a connection made to anything but loopback fails the
# run. MURVELLE_NET_GUARD=0 leaves the guard out (a sanitizer build that must load first).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/murvelle-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number and writes it once the server accepts clients.
# -noreset: by default the server resets when its last client leaves, and a program started
# at that moment (the next run of a test) fails with "cannot open display".
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "Xvfb did not start" >&2; exit 1; }

mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export DISPLAY=":$(head -n1 "$work/display")"
export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export LIBGL_ALWAYS_SOFTWARE=1
export NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
# Port 9 on loopback: nothing listens, the check fails at once and nothing leaves.
export MURVELLE_UPDATE_ENDPOINT="${MURVELLE_UPDATE_ENDPOINT:-https://127.0.0.1:9/api/updates/latest.json}"

guard_log=""
if [[ "${MURVELLE_NET_GUARD:-1}" != 0 ]]; then
  cc -shared -fPIC -O1 -Wall -Wextra -o "$work/net_guard.so" "$here/net_guard.c" -ldl
  guard_log="$work/net_guard.log"
  export MURVELLE_NET_GUARD_LOG="$guard_log"
  export LD_PRELOAD="$work/net_guard.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi

status=0
"$@" || status=$?
unset LD_PRELOAD
if [[ -n "$guard_log" && -s "$guard_log" ]]; then
  echo "network guard: the run reached outside the machine:" >&2
  sort -u "$guard_log" | sed 's/^/  /' >&2
  [[ "$status" -ne 0 ]] || status=1
fi
exit "$status"
