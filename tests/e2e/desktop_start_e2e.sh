#!/usr/bin/env bash
# The real program's desktop start under a private X server (run through with_xvfb.sh): a second
# start hands over its command line and ends, launch at login follows the setting, Tovik's data
# is copied once, and a manager that cannot start ends the start with its message.
# Runs in a session bus of its own (dbus-run-session) with a test StatusNotifier host.
# Usage: desktop_start_e2e.sh BINARY X11_WINDOW_TOOL
set -uo pipefail
binary=$(realpath "$1")
xwin=$(realpath "$2")
failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
wait_until() {  # wait_until COMMAND...: up to 20 s
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
window_is() { [[ "$("$xwin" info Murvelle 2>/dev/null)" == *"$1"* ]]; }
data="$HOME/.local/share/com.ostrel58.murvelle"
log="$data/logs/murvelle.log"
log_has() { grep -qF -- "$1" "$log" 2>/dev/null; }
count_in_log() { grep -cF -- "$1" "$log" 2>/dev/null || true; }
pids=()
trap 'for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }
settings() { mkdir -p "$data"; printf '{"settings":{"onboarding_completed":true%s}}' "$1" >"$data/settings_store.json"; }
second() {  # second ARGS...: a second start; its exit code and stderr are kept
  # The coordinator drops a press within 30 ms of the one before, and a hand-over is quicker.
  sleep 0.05
  "$binary" "$@" >"$HOME/second.out" 2>"$HOME/second.err"
  second_code=$?
}

# A StatusNotifier host on the private session bus, so the window has a tray icon to come back
# from and a close request hides it.
here=$(dirname "$(realpath "$0")")
/usr/bin/python3 -c "import sys, time; sys.path.insert(0, sys.argv[1]); from status_notifier_watcher import Watcher; Watcher(); print('ready', flush=True); time.sleep(1e6)" \
  "$here" >"$HOME/watcher.out" 2>&1 &
pids+=("$!")
watcher_ready() { grep -q ready "$HOME/watcher.out" 2>/dev/null; }
check "a tray host is up" wait_until watcher_ready

# --- A second start forwards to the running instance.
settings ""
"$binary" --debug >"$HOME/first.log" 2>&1 &
first=$!; pids+=("$first")
check "first start shows its window" wait_until window_is "viewable"
"$xwin" close Murvelle
check "close hides it" wait_until window_is "hidden"

second --help
check "--help: exit 0 in the second process" test "$second_code" -eq 0
check "--help: printed there" grep -q -- "--toggle-transcription" "$HOME/second.out"
second --list-models
check "--list-models: runs beside the instance, exit 0" test "$second_code" -eq 0
check "window still hidden after --help and --list-models" window_is "hidden"

second --toggle-transcription
check "--toggle-transcription: exit 0" test "$second_code" -eq 0
check "--toggle-transcription reaches the coordinator" \
  wait_until log_has "Start for 'transcribe' did not begin recording"
second --cancel --toggle-post-process
check "--cancel --toggle-post-process: exit 0" test "$second_code" -eq 0
check "only the post-processing toggle is sent" \
  wait_until log_has "Start for 'transcribe_with_post_process' did not begin recording"
before=$(count_in_log "Start for 'transcribe' did not begin")
second --toggle-post-process --toggle-transcription
check "both toggles: exit 0" test "$second_code" -eq 0
one_more() { [[ "$(count_in_log "Start for 'transcribe' did not begin")" -eq $((before + 1)) ]]; }
check "both toggles: only \"transcribe\"" wait_until one_more
check "toggles leave the window hidden" window_is "hidden"

second --start-hidden --no-tray
check "plain second start: exit 0" test "$second_code" -eq 0
check "plain second start shows the running instance's window" wait_until window_is "viewable"
check "the first instance is still the one running" kill -0 "$first"
# The hand-over happens in the entry: the application and its desktop stack stay unloaded.
LD_DEBUG=libs LD_DEBUG_OUTPUT="$HOME/second.libs" "$binary" >/dev/null 2>&1
second_code=$?
check "a hand-over from the entry: exit 0" test "$second_code" -eq 0
check "a hand-over loads neither the application nor GTK" \
  bash -c '! cat "$0".* | grep -qE "libmurvelle_app|libgtk-3"' "$HOME/second.libs"

# A stopped instance never answers: the second start gives up, and starts no second instance.
kill -STOP "$first"
second
check "a wedged instance: exit 1" test "$second_code" -eq 1
check "a wedged instance: the message" grep -qx "error: the running instance did not answer" "$HOME/second.err"
before=$(count_in_log "Start for 'transcribe' did not begin")
second --toggle-transcription
check "a wedged instance: a toggle fails too" test "$second_code" -eq 1
kill -CONT "$first"
# Messages are handled in order: once a later toggle acted, the given-up one had its turn.
posts=$(count_in_log "Start for 'transcribe_with_post_process' did not begin")
second --toggle-post-process
check "a resumed instance answers again" test "$second_code" -eq 0
later_acted() { [[ "$(count_in_log "Start for 'transcribe_with_post_process' did not begin")" -gt "$posts" ]]; }
check "a resumed instance acts on a new toggle" wait_until later_acted
check "a toggle whose sender gave up is dropped" test "$(count_in_log "Start for 'transcribe' did not begin")" -eq "$before"

# A killed instance leaves its socket: the next start runs.
kill -KILL "$first"; wait "$first" 2>/dev/null
"$xwin" close Murvelle >/dev/null 2>&1
"$binary" >"$HOME/next.log" 2>&1 &
next=$!; pids+=("$next")
check "after a dead instance the next start runs" wait_until window_is "viewable"
check "and keeps running" kill -0 "$next"
# A start while the instance is ending runs once it has gone, instead of handing over to it.
kill "$next"
"$binary" >"$HOME/after.log" 2>&1 &
after=$!; pids+=("$after")
wait "$next" 2>/dev/null
check "a start right after the end runs on its own" wait_until window_is "viewable"
check "and is still running" kill -0 "$after"
stop "$after"

# Two starts at once: one runs, the other hands over and ends with 0.
"$binary" >"$HOME/a.log" 2>&1 & a=$!; pids+=("$a")
"$binary" >"$HOME/b.log" 2>&1 & b=$!; pids+=("$b")
one_ended() { ! kill -0 "$a" 2>/dev/null || ! kill -0 "$b" 2>/dev/null; }
check "two starts at once: one of them ends" wait_until one_ended
if kill -0 "$a" 2>/dev/null; then runner=$a; ender=$b; else runner=$b; ender=$a; fi
wait "$ender"; ended_code=$?
check "the one that ended handed over (exit 0)" test "$ended_code" -eq 0
check "the other keeps running" kill -0 "$runner"
stop "$runner"

# --- Launch at login follows the setting at every start.
entry="$HOME/.config/autostart/com.ostrel58.murvelle.desktop"
entry_ok() { grep -qx "Exec=\"$binary\"" "$entry" 2>/dev/null; }
settings ',"autostart_enabled":true'
"$binary" >/dev/null 2>&1 & p=$!; pids+=("$p")
check "autostart on: the entry names the executable, quoted, no arguments" wait_until entry_ok
# Icon= is the absolute path of the PNG that the build writes beside the program.
icon=$(sed -n 's/^Icon=//p' "$entry")
check "autostart on: the entry's icon is the program's PNG" test "$icon" = "$(dirname "$binary")/resources/murvelle.png"
check "autostart on: that icon is there, a PNG" test "$(head -c 4 "$icon" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e47
stop "$p"
rm -f "$entry"
"$binary" >/dev/null 2>&1 & p=$!; pids+=("$p")
check "autostart on: a deleted entry is written again" wait_until entry_ok
stop "$p"
settings ',"autostart_enabled":false'
"$binary" >/dev/null 2>&1 & p=$!; pids+=("$p")
check "autostart off: the entry is removed" wait_until test ! -e "$entry"
check "autostart off without an entry: no warning" wait_until window_is "viewable"
check "no autostart warning" test "$(count_in_log "Failed to apply autostart setting")" -eq 0
stop "$p"
rm -rf "$HOME/.config/autostart"; mkdir -p "$HOME/.config"; : >"$HOME/.config/autostart"
settings ',"autostart_enabled":true'
"$binary" >/dev/null 2>&1 & p=$!; pids+=("$p")
check "autostart folder unwritable: the warning" \
  wait_until log_has "Failed to apply autostart setting (enabled=true): "
check "and the start goes on" wait_until window_is "viewable"
stop "$p"
rm -f "$HOME/.config/autostart"

# --- Tovik's data is copied once into a fresh data folder.
rm -rf "$data"
old="$HOME/.local/share/com.tovik.desktop"
mkdir -p "$old/models/tiny"
printf '{"settings":{"onboarding_completed":true,"start_hidden":false}}' >"$old/settings_store.json"
printf 'weights' >"$old/models/tiny/model.bin"
"$binary" >/dev/null 2>&1 & p=$!; pids+=("$p")
marker_ok() { [[ "$(cat "$data/.migration_from_tovik_done" 2>/dev/null)" == "migrated" ]]; }
check "migration: the marker says migrated" wait_until marker_ok
check "migration: settings copied" cmp -s "$old/settings_store.json" "$data/settings_store.json"
check "migration: model folder copied" cmp -s "$old/models/tiny/model.bin" "$data/models/tiny/model.bin"
migration_order() {
  grep -F "[INFO] Migration:" "$log" | grep -oE "Migration: [a-z]+( [a-z]+)*" | tr '\n' '|'
}
migration_logged() {
  [[ "$(migration_order)" == "Migration: found old|Migration: copied settings from|Migration: copied model dir tiny|Migration: complete|" ]]
}
check "migration: log lines in order" wait_until migration_logged
stop "$p"

# --- A manager that cannot start ends the start, in a message box, the log file and on stderr.
rm -f "$data/history.db"; mkdir -p "$data/history.db"
"$binary" >"$HOME/fatal.out" 2>"$HOME/fatal.err" & p=$!; pids+=("$p")
box_is() { [[ "$("$xwin" info "Murvelle could not start" 2>/dev/null)" == *"$1"* ]]; }
check "history cannot open: a message box tells the user" wait_until box_is "viewable"
"$xwin" close "Murvelle could not start"
wait "$p"
code=$?
check "history cannot open: exit 101 once the box is closed" test "$code" -eq 101
check "history cannot open: message on stderr" grep -q "Failed to initialize history manager" "$HOME/fatal.err"
check "history cannot open: message in the log file" log_has "Failed to initialize history manager"

echo "$failures failed"
[[ $failures -eq 0 ]]
