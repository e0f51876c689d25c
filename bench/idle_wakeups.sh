#!/usr/bin/env bash
# Wake-ups per second and CPU share of the real program left idle with its shortcuts live
# (onboarding done, so the page starts them): through the own key hook (`live`, the default)
# or the desktop's global shortcuts (`shell`); or on its onboarding page (`onboarding`).
# Context switches of every thread over the window, and user+system CPU time over it.
# Usage: tests/e2e/with_xvfb.sh dbus-run-session -- bench/idle_wakeups.sh BINARY [SECONDS] [MODE]
set -euo pipefail
binary=$(realpath "$1")
seconds=${2:-30}
mode=${3:-live}
data="$HOME/.local/share/com.ostrel58.murvelle"
log="$data/logs/murvelle.log"
mkdir -p "$data"
case "$mode" in
  onboarding) settings='"update_checks_enabled":false' ;;
  shell) settings='"onboarding_completed":true,"update_checks_enabled":false,"keyboard_implementation":"shell_shortcuts"' ;;
  *) settings='"onboarding_completed":true,"update_checks_enabled":false'; ready="tovik-keys shortcuts initialized" ;;
esac
printf '{"settings":{%s}}' "$settings" >"$data/settings_store.json"
"$binary" >"$HOME/program.out" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
if [[ "$mode" != onboarding ]]; then
  for _ in $(seq 300); do
    grep -qF "Shortcuts initialized successfully" "$log" 2>/dev/null && break
    sleep 0.1
  done
  grep -qF "${ready:-Shortcuts initialized successfully}" "$log" || { echo "the shortcuts never came up" >&2; exit 1; }
fi
sleep 5  # start-up settled

switches() {  # tid comm switches, one line per thread of PID
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v comm="$(tr ' ' _ <"$t/comm")" \
      '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print tid, comm, n }' "$t/status"
  done
}
cpu_ticks() { awk '{ print $14 + $15 }' /proc/"$1"/stat; }

# The program, then the web engine's processes it started.
procs=("$pid" $(pgrep -P "$pid" || true))
declare -A before ticks0
for p in "${procs[@]}"; do before[$p]=$(switches "$p"); ticks0[$p]=$(cpu_ticks "$p"); done
t0=$(date +%s.%N)
sleep "$seconds"
t1=$(date +%s.%N)
dt=$(echo "$t1 - $t0" | bc -l)
hz=$(getconf CLK_TCK)
for p in "${procs[@]}"; do
  after=$(switches "$p")
  cpu=$(echo "($(cpu_ticks "$p") - ${ticks0[$p]}) / $hz" | bc -l)
  echo "process $p $(tr '\0' ' ' </proc/"$p"/cmdline | cut -c1-60)"
  join <(sort <<<"${before[$p]}") <(sort <<<"$after") |
    awk -v dt="$dt" -v cpu="$cpu" '
      { d = $5 - $3; total += d; if (d > 0) printf "  thread %s %-16s %8.2f /s\n", $1, $2, d / dt }
      END { printf "  wake-ups: %.2f /s over %.0f s; CPU: %.3f %% of a core\n", total / dt, dt, 100 * cpu / dt }'
done
