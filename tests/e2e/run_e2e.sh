#!/usr/bin/env bash
# End-to-end check of a program's main window through WebKitWebDriver, under a private
# X server. Usage: run_e2e.sh BINARY [checks...]  (see webdriver_check.py for the checks;
# without any, the checks of the test host program shell_host are used).
# Environment: E2E_BINARY_ARGS (extra arguments for BINARY), E2E_URL_PREFIX,
# E2E_SCRIPT_TIMEOUT_MS, E2E_KEEP_LOGS=1 (print the driver log and keep the work folder).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[[ $# -ge 1 ]] || { echo "usage: $0 BINARY [checks...]" >&2; exit 2; }
binary=$(realpath "$1")
shift
[[ -x "$binary" ]] || { echo "not an executable: $binary" >&2; exit 2; }

if [[ $# -eq 0 ]]; then
  set -- \
    --title "Murvelle" \
    --invoke e2e_echo '{"text":"h\u00e9llo </script>\u2028","n":[1,2]}' ok '{"text":"h\u00e9llo </script>\u2028","n":[1,2]}' \
    --invoke no_such_command '{}' err 'unknown command: no_such_command' \
    --invoke 'plugin:nothing|here' '{}' err 'Command plugin:nothing|here not allowed by ACL' \
    --invoke 'plugin:app|version' '{}' err 'unknown command: plugin:app|version' \
    --event e2e_emit '{"step":"emitted"}' e2e-event '{"step":"emitted"}'
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/murvelle-e2e.XXXXXX")
cleanup() {
  if [[ "${E2E_KEEP_LOGS:-}" == 1 ]]; then
    echo "--- driver log ($work) ---"; cat "$work/driver.log" 2>/dev/null || true
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# WebKitWebDriver starts its "browser" with --automation; the program takes no such
# option, so this wrapper drops it, turns automation on and records the program's pid.
{
  echo '#!/bin/sh'
  printf 'echo $$ > %q\n' "$work/app.pid"
  echo 'for a in "$@"; do shift; [ "$a" = "--automation" ] || set -- "$@" "$a"; done'
  echo 'export MURVELLE_AUTOMATION=1'
  printf 'exec %q %s "$@"\n' "$binary" "${E2E_BINARY_ARGS:-}"
} > "$work/browser.sh"
chmod +x "$work/browser.sh"

"$here/with_xvfb.sh" python3 "$here/webdriver_check.py" \
  --wrapper "$work/browser.sh" --pid-file "$work/app.pid" --log "$work/driver.log" "$@"
