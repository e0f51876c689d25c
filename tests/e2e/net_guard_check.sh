#!/usr/bin/env bash
# The network guard of with_xvfb.sh: a run that resolves a name (which could query DNS) or
# an address off this machine, or connects to one, fails and names it, and the call is
# refused so nothing is sent; loopback traffic passes.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failures=0
expect() {  # expect LABEL WANT_STATUS WANT_TEXT -- command...
  local label=$1 want=$2 text=$3
  shift 4
  local out status
  out=$("$here/with_xvfb.sh" "$@" 2>&1)
  status=$?
  if [[ "$want" == fail && "$status" -eq 0 ]] || [[ "$want" == pass && "$status" -ne 0 ]] ||
     [[ -n "$text" && "$out" != *"$text"* ]]; then
    echo "FAIL $label (status $status): $out"
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}
expect "a name resolved off the machine" fail "resolve 192.0.2.7" -- \
  python3 -c 'import socket; socket.getaddrinfo("192.0.2.7", 443, flags=socket.AI_NUMERICHOST)'
expect "a name that needs a query" fail "resolve updates.murvelle.app" -- \
  python3 -c '
import socket
try:
    socket.getaddrinfo("updates.murvelle.app", 443)
except socket.gaierror:
    pass'
expect "the ONNX Runtime vendor's usage-event host" fail "resolve mobile.events.data.microsoft.com" -- \
  python3 -c '
import socket
try:
    socket.getaddrinfo("mobile.events.data.microsoft.com", 443)
except socket.gaierror:
    pass'
expect "a connection off the machine" fail "connect 192.0.2.8" -- \
  python3 -c '
import ctypes, socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
address = struct.pack("=H", socket.AF_INET) + struct.pack(">H", 9) + socket.inet_aton("192.0.2.8") + bytes(8)
ctypes.CDLL(None).connect(s.fileno(), address, len(address))'
expect "loopback only" pass "" -- \
  python3 -c '
import socket
socket.getaddrinfo("localhost", 80)
socket.getaddrinfo("127.0.0.1", 80)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect(("127.0.0.1", 9))'
expect "update checks go to loopback" pass "" -- \
  sh -c 'case "$MURVELLE_UPDATE_ENDPOINT" in https://127.0.0.1:*) exit 0;; *) exit 1;; esac'
[[ "$failures" -eq 0 ]]
