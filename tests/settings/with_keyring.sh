#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, in a
# throw-away HOME. With --no-keyring the service is left to start by itself on demand,
# without any keyring. The daemon is stopped by the process id the bus reports for it.
set -eu
unlock=yes
if [ "${1:-}" = "--no-keyring" ]; then unlock=no; shift; fi
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export HOME="$T" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run" UNLOCK="$unlock"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  if [ "$UNLOCK" = yes ]; then
    eval "$(printf %s pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
  fi
  status=0
  "$@" || status=$?
  pid=$(busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
        GetConnectionUnixProcessID s org.freedesktop.secrets 2>/dev/null | sed -n "s/^u //p")
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  exit $status
' keyring "$@"
