#!/usr/bin/env bash
# Starts a user feels, as medians of several runs of the built program with a fresh home
# folder each time: `--help`, the back-end probe child (`--probe-backends`), the headless
# `--list-models`, and the time from process start to a viewable main window. Peak RSS is the
# process's maximum resident set; the window run also reports the idle memory of the running
# program (its own process plus the web engine's helpers, PSS) once it shows. A run of
# /bin/true through the same harness shows what the measuring itself costs. Without a session
# bus in the environment the window starts run twice: as they are, and with a private bus.
# Usage: bench/startup_bench.sh [build/murvelle] [runs]
set -uo pipefail
BIN=$(realpath "${1:-build/murvelle}")
RUNS=${2:-7}
# Finds the real top-level window (GTK also gives its small leader window the title).
XWIN=$(realpath -m "${XWIN:-$(dirname "$BIN")/tests/e2e/x11_window}")
TMP=$(mktemp -d)
XVFB=""
trap '[ -n "$XVFB" ] && kill $XVFB 2>/dev/null; rm -rf "$TMP"' EXIT

# Median of whole numbers on standard input.
median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print int((v[NR/2]+v[NR/2+1])/2)}'; }
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One command, RUNS times, each with a fresh home folder: median wall time from spawn to exit,
# and median peak RSS from separate runs under GNU time (a child of a small process, so the
# figure is the program's own, not that of the process that forked it).
measure() {  # measure NAME ARGS...  (runs $PROGRAM, the program by default)
  local name=$1; shift
  /usr/bin/python3 - "$name" "$RUNS" "$TMP" "${PROGRAM:-$BIN}" "$@" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
name, runs, tmp, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
def environment():
    home = tempfile.mkdtemp(dir=tmp)
    return dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data",
                XDG_CONFIG_HOME=home + "/config", MURVELLE_LOG="off")
times, rss = [], []
with open(os.devnull, "r+b") as null:
    for _ in range(runs):
        env = environment()
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdin=null, stdout=null, stderr=null)
        times.append((time.perf_counter() - start) * 1000)
    for _ in range(runs):
        out = os.path.join(tmp, "rss")
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, env=environment(),
                       stdin=null, stdout=null, stderr=null)
        rss.append(int(open(out).read().split()[-1]) / 1024)
print(f"{name:<22} median {statistics.median(times):7.1f} ms   peak RSS {statistics.median(rss):5.1f} MiB"
      f"   (runs: {runs}; fastest {min(times):.1f} ms)")
PY
}

unset DISPLAY
# What the measuring itself costs: the same harness around a program that does nothing.
PROGRAM=/bin/true measure "harness (/bin/true)"
measure "--help" --help
measure "probe child" --probe-backends
measure "--list-models" --list-models

command -v Xvfb >/dev/null || { echo "first window: no Xvfb"; exit 0; }
[ -x "$XWIN" ] || { echo "first window: $XWIN not built"; exit 0; }
for n in $(seq 150 190); do [ -e "/tmp/.X11-unix/X$n" ] || { DNUM=$n; break; }; done
Xvfb ":$DNUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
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

# One round of window starts in the current environment, reported under LABEL.
first_window() {
  local label=$1 i home start pid shown
  local shown_ms=() idle_mib=()
  for i in $(seq 1 "$RUNS"); do
    home="$TMP/home-$label-$i"; mkdir -p "$home"
    start=$(now_us)
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" "$BIN" >/dev/null 2>&1 &
    pid=$!
    shown=""
    for _ in $(seq 1 2000); do
      if "$XWIN" info Murvelle 2>/dev/null | grep -q "viewable"; then shown=$(now_us); break; fi
    done
    if [ -z "$shown" ]; then echo "run $i: window did not show"; kill $pid; wait $pid 2>/dev/null; continue; fi
    shown_ms+=($(( (shown - start) / 1000 )))
    sleep 3
    idle_mib+=($(( $(pss_kb $pid) / 1024 )))
    kill $pid; wait $pid 2>/dev/null
  done
  printf '%-22s median %6s ms   runs: %s\n' "first window$label" "$(printf '%s\n' "${shown_ms[@]}" | median)" "${shown_ms[*]}"
  printf '%-22s median %6s MiB  (PSS with web processes, window shown)\n' "idle memory$label" "$(printf '%s\n' "${idle_mib[@]}" | median)"
}

first_window ""
# A desktop session has a session bus; without one every start also autolaunches a bus and
# the accessibility bus, which no user's start pays. The same starts with a private bus:
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || bus=""
  if [ -n "$bus" ]; then
    bus_pid=$(echo "$bus" | sed -n 2p)
    DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p) first_window " (bus)"
    kill "$bus_pid" 2>/dev/null
  fi
fi
