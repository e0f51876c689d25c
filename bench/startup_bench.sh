#!/usr/bin/env bash
# Starts a user feels, as medians of several runs of the built program with a fresh home
# folder each time: `--help`, the back-end probe child (`--probe-backends`), the headless
# `--list-models` and `--list-devices`, and the time from process start to a viewable main
# window. Peak RSS is the process's maximum resident set; the window run also reports the idle
# memory of the running program (its own process plus the web engine's helpers, PSS) once it
# shows, and the same window again with the home of an earlier start kept. A run of /bin/true
# through the same harness shows what the measuring itself costs. Without a session bus in the
# environment the window starts run twice: as they are, and with a private bus.
# Usage: bench/startup_bench.sh [build/murvelle] [runs]
set -uo pipefail
BIN=$(realpath "${1:-build/murvelle}")
RUNS=${2:-7}
# The first window's timer and floor, built beside the program.
MAP_TIMER=$(realpath -m "${MAP_TIMER:-$(dirname "$BIN")/bench/startup_map_timer}")
FLOOR=$(realpath -m "${FLOOR:-$(dirname "$BIN")/bench/startup_floor_window}")
TMP=$(mktemp -d)
# A private runtime folder: no instance running elsewhere on the machine takes these starts.
export XDG_RUNTIME_DIR="$TMP/runtime"; mkdir -p -m 700 "$XDG_RUNTIME_DIR"
XVFB=""
trap '[ -n "$XVFB" ] && kill $XVFB 2>/dev/null; rm -rf "$TMP"' EXIT

# Median of whole numbers on standard input.
median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print int((v[NR/2]+v[NR/2+1])/2)}'; }
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# One command, RUNS times, each with a fresh home folder: median wall time from spawn to exit,
# and median peak RSS from separate runs under GNU time (a child of a small process, so the
# figure is the program's own, not that of the process that forked it). CPU counts the
# command's children too (the back-end probe); "libs" is what the command's own process maps
# besides itself and the loader, from one more run under LD_DEBUG=files. With PAIR_BUS set to
# a session bus address, the command runs without and with that bus in turns, run by run, so
# both lines come from the same minutes; each line then also tells whether libsecret was
# mapped and, under strace where it is installed, how many sockets the process connected.
measure() {  # measure NAME ARGS...  (runs $PROGRAM, the program by default)
  local name=$1; shift
  /usr/bin/python3 - "$name" "$RUNS" "$TMP" "${PROGRAM:-$BIN}" "$@" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time
name, runs, tmp, argv = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
bus = os.environ.get("PAIR_BUS", "")
def environment(with_bus):
    home = tempfile.mkdtemp(dir=tmp)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data",
               XDG_CONFIG_HOME=home + "/config", MURVELLE_LOG="off")
    env.pop("PAIR_BUS", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    if with_bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = with_bus
    return env
variants = [(name + " (no bus)", ""), (name + " (bus)", bus)] if bus else [(name, os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""))]
times = {v: [] for v, _ in variants}
cpu = {v: [] for v, _ in variants}
rss = {v: [] for v, _ in variants}
with open(os.devnull, "r+b") as null:
    for _ in range(runs):
        for label, address in variants:
            start = time.perf_counter()
            child = subprocess.Popen(argv, env=environment(address), stdin=null, stdout=null, stderr=null)
            _, _, usage = os.wait4(child.pid, 0)  # the child's CPU with its own reaped children's
            times[label].append((time.perf_counter() - start) * 1000)
            cpu[label].append((usage.ru_utime + usage.ru_stime) * 1000)
    for _ in range(runs):
        for label, address in variants:
            out = os.path.join(tmp, "rss")
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv, env=environment(address),
                           stdin=null, stdout=null, stderr=null)
            rss[label].append(int(open(out).read().split()[-1]) / 1024)
    for label, address in variants:
        trace = os.path.join(tmp, "ld")
        child = subprocess.Popen(argv, env=dict(environment(address), LD_DEBUG="files", LD_DEBUG_OUTPUT=trace),
                                 stdin=null, stdout=null, stderr=null)
        child.wait()
        extra = ""
        try:
            with open(f"{trace}.{child.pid}", errors="replace") as f:
                lines = [line for line in f if "generating link map" in line]
            libs = str(len(lines))
            if bus:
                extra = "   libsecret " + ("mapped" if any("libsecret" in l for l in lines) else "not mapped")
        except OSError:
            libs = "-"
        if bus and shutil.which("strace"):
            log = os.path.join(tmp, "strace")
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", log] + argv,
                           env=environment(address), stdin=null, stdout=null, stderr=null)
            with open(log, errors="replace") as f:
                extra += f"   connect() {sum(1 for line in f if 'connect(' in line)}"
        print(f"{label:<22} median {statistics.median(times[label]):7.1f} ms   CPU {statistics.median(cpu[label]):5.1f} ms"
              f"   peak RSS {statistics.median(rss[label]):5.1f} MiB   libs {libs:>3}   (runs: {runs}; fastest "
              f"{min(times[label]):.1f} ms){extra}")
PY
}

unset DISPLAY
# What the measuring itself costs: the same harness around a program that does nothing.
PROGRAM=/bin/true measure "harness (/bin/true)"
measure "--help" --help
measure "probe child" --probe-backends
measure "--list-models" --list-models
measure "--list-devices" --list-devices
# The same listing in a desktop session: a private session bus with an unlocked keyring that
# the settings load could reach, in turns with runs without it. The listing needs no API key,
# so it should cost no more, map no libsecret and connect to nothing.
if command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  BUS_PID=$(sed -n 2p <<<"$bus")
  mkdir -p "$TMP/keyring"
  (export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus") HOME=$TMP/keyring XDG_DATA_HOME=$TMP/keyring
   command -v gnome-keyring-daemon >/dev/null &&
     printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
   keyring=$(busctl --user call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
     GetConnectionUnixProcessID s org.freedesktop.secrets 2>/dev/null | sed -n "s/^u //p")
   if [ -n "$keyring" ]; then seen="yes (pid $keyring)"; else seen="no"; fi
   echo "session bus: private; keyring service on it: $seen"
   PAIR_BUS=$DBUS_SESSION_BUS_ADDRESS measure "--list-models" --list-models
   [ -n "$keyring" ] && kill "$keyring" 2>/dev/null)
  kill "$BUS_PID" 2>/dev/null
fi

command -v Xvfb >/dev/null || { echo "first window: no Xvfb"; exit 0; }
for n in $(seq 150 190); do [ -e "/tmp/.X11-unix/X$n" ] || { DNUM=$n; break; }; done
Xvfb ":$DNUM" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
XVFB=$!
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DNUM" ] && break; sleep 0.05; done
export DISPLAY=":$DNUM" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1

# The first window is timed by X events (bench/startup/map_timer.c): the root's map events are
# selected before the start, and the clock stops at the map of the started process's own
# top-level window. A bare GTK+WebKit window with a blank page (bench/startup/floor_window.c)
# runs the same way, alternating with the program, and the ratio of the medians is the figure.
# Both get a private session bus when the environment has none, as a desktop session would.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || bus=""
  if [ -n "$bus" ]; then
    BUS_PID=$(echo "$bus" | sed -n 2p)
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
    trap '[ -n "$XVFB" ] && kill $XVFB 2>/dev/null; kill $BUS_PID 2>/dev/null; rm -rf "$TMP"' EXIT
  fi
fi
[ -x "$MAP_TIMER" ] || { echo "first window: $MAP_TIMER not built"; exit 0; }
[ -x "$FLOOR" ] || { echo "first window: $FLOOR not built"; exit 0; }

# One window start of COMMAND with a fresh home: "ms PSS-KiB" (PSS 3 s after the map).
window_start() {
  local home; home=$(mktemp -d "$TMP/home-XXXX")
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    MAP_TIMER_SETTLE=3 "$MAP_TIMER" 30 "$@" 2>/dev/null
}
# One window start of COMMAND in the home HOME, kept from the starts before it: "ms".
window_again() {
  local home=$1; shift
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    "$MAP_TIMER" 30 "$@" 2>/dev/null
}

floor_ms=() floor_mib=() app_ms=() app_mib=()
for i in $(seq 1 "$RUNS"); do
  read -r ms kib < <(window_start "$FLOOR") && { floor_ms+=("${ms%.*}"); floor_mib+=($((kib / 1024))); }
  read -r ms kib < <(window_start "$BIN") && { app_ms+=("${ms%.*}"); app_mib+=($((kib / 1024))); } \
    || echo "run $i: the window did not show"
done
fm=$(printf '%s\n' "${floor_ms[@]}" | median)
am=$(printf '%s\n' "${app_ms[@]}" | median)
printf '%-22s median %6s ms   runs: %s\n' "bare GTK+WebKit window" "$fm" "${floor_ms[*]}"
printf '%-22s median %6s ms   runs: %s\n' "first window" "$am" "${app_ms[*]}"
[ "$fm" != "-" ] && [ "$am" != "-" ] && [ "$fm" -gt 0 ] &&
  awk -v a="$am" -v f="$fm" 'BEGIN {printf "%-22s %.2fx the bare window\n", "first window ratio", a / f}'
printf '%-22s median %6s MiB  (PSS with web processes, 3 s after the map; bare window: %s MiB)\n' \
  "idle memory" "$(printf '%s\n' "${app_mib[@]}" | median)" "$(printf '%s\n' "${floor_mib[@]}" | median)"

# The same with the settings, database and web data of an earlier start in place: each side
# keeps one home, and a first start that makes it (left to finish its set-up) is not counted.
floor_home="$TMP/home-floor-kept" app_home="$TMP/home-app-kept"
mkdir -p "$floor_home" "$app_home"
MAP_TIMER_SETTLE=3 window_again "$floor_home" "$FLOOR" >/dev/null
MAP_TIMER_SETTLE=3 window_again "$app_home" "$BIN" >/dev/null
floor_ms=() app_ms=()
for i in $(seq 1 "$RUNS"); do
  read -r ms < <(window_again "$floor_home" "$FLOOR") && floor_ms+=("${ms%.*}")
  read -r ms < <(window_again "$app_home" "$BIN") && app_ms+=("${ms%.*}") || echo "run $i: the window did not show"
done
fm=$(printf '%s\n' "${floor_ms[@]}" | median)
am=$(printf '%s\n' "${app_ms[@]}" | median)
printf '%-22s median %6s ms   runs: %s\n' "bare window, kept home" "$fm" "${floor_ms[*]}"
printf '%-22s median %6s ms   runs: %s\n' "window, kept settings" "$am" "${app_ms[*]}"
[ "$fm" != "-" ] && [ "$am" != "-" ] && [ "$fm" -gt 0 ] &&
  awk -v a="$am" -v f="$fm" 'BEGIN {printf "%-22s %.2fx the bare window\n", "kept settings ratio", a / f}'

# A second start beside a running instance: it hands its command line over and ends. The
# instance is found through the bench's private XDG_RUNTIME_DIR, which the fresh homes share.
home="$TMP/home-instance"; mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" "$BIN" --start-hidden >/dev/null 2>&1 &
instance=$!
for _ in $(seq 1 300); do [ -S "$XDG_RUNTIME_DIR/com.ostrel58.murvelle/instance.sock" ] && break; sleep 0.1; done
measure "--help (anchor)" --help
measure "second start" --start-hidden
kill $instance; wait $instance 2>/dev/null
