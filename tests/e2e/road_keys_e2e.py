#!/usr/bin/env python3
"""The dictation road's keys, and the own window's copy, in the real program (run under
with_pulse.sh, with_keyring.sh, with_xvfb.sh).

Usage: road_keys_e2e.py BINARY PASTE_TARGET PC_FIXTURES ARTIFACT_DIR BOUNCE_KEYS
One fresh home and start of the program per case, as in dictation_road_e2e.py, the test's target
window focused:
- bounce, microphone on demand / always on: ctrl+space pressed twice 5 and 20 ms apart while the
  sound server is held for 300 ms (a slow microphone) starts a recording the second press leaves
  running; a later tap stops it and the text is pasted;
- on demand, own window's copy: History's copy button clicked, then a dictation: the copy is
  the clipboard again;
- on demand, shared grab: with ctrl+space and lctrl+space both bound, rebinding lctrl+space away
  leaves ctrl+space grabbed: the window never gets its space, and the press starts a recording;
- always on, German layout: altgr+e starts a recording and no € reaches the window;
- shell shortcuts, slow stop: with the microphone gone quiet (its stop then waits for audio),
  Escape cancels; the window gets Escape once idle, and in a second recording Escape cancels again.
Prints "N passed, N failed".
"""
import faulthandler
import os
import signal
import subprocess
import sys
import threading
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import log_text, native_window, report, wait_for  # noqa: E402
from dictation_road_e2e import TEXT, Microphone, pcm_of, run_case  # noqa: E402
from ui_sections_e2e import open_section  # noqa: E402

CANCELLED = "Operation cancellation completed"


def presses_since(road, seen):
    return [l for l in road.target.snapshot()[seen:] if l[0] == "press"]


def keys_then_marker(road, *keys, states=False, command=None):
    """Sends the xdotool `keys` (or runs `command`), then F12; returns the window's presses up to
    the marker (their keysyms, or "keysym/state" with `states`)."""
    seen = len(road.target.snapshot())
    if command:
        subprocess.run(command, check=True)
    subprocess.run(["xdotool", *keys, "key", "F12"], check=True)
    wait_for(lambda: any(l[1] == "F12" for l in presses_since(road, seen)), 5)
    return [f"{l[1]}/{l[2]}" if states else l[1] for l in presses_since(road, seen)]


def start_recording(road, label, *keys, command=None):
    """The xdotool `keys` (or `command`) start a recording; returns the window's presses meanwhile."""
    before = road.accepted()
    got = keys_then_marker(road, *keys, command=command)
    road.check(f"{label}: a recording starts", wait_for(lambda: road.accepted() > before), log_text()[-2000:])
    return got


def cancel(road, label):
    done = log_text().count(CANCELLED)
    ok, value = road.invoke("cancel_operation", {})
    road.check(f"{label}: cancelled", ok and wait_for(lambda: log_text().count(CANCELLED) > done), value)


def bounces(road, kit):
    """Two presses a few milliseconds apart while the sound server is slow to answer (the start
    then holds the dictation's thread, as a slow microphone does): the second press is a
    bounce, not the stop."""
    tap = ["key", "ctrl+space"]
    server = int(os.environ["MURVELLE_TEST_PULSE_PID"])
    for gap in (5, 20):
        label = f"presses {gap} ms apart"
        pasted = len(road.chords())
        debounced = log_text().count("Debounced press")
        os.kill(server, signal.SIGSTOP)
        resume = threading.Timer(0.3, os.kill, (server, signal.SIGCONT))
        resume.start()
        try:
            # The space goes down twice `gap` ms apart (by the server's clock) while Control is
            # held: the press, then its bounce.
            start_recording(road, label, command=[kit.bounce_keys, "Control_L", "space", str(gap)])
        finally:
            resume.join()
            os.kill(server, signal.SIGCONT)
        road.check(f"{label}: the second press is a bounce",
                   wait_for(lambda: log_text().count("Debounced press") > debounced, 5), log_text()[-2000:])
        road.mic.say(kit.pcm)
        subprocess.run(["xdotool", *tap], check=True)
        _, reads = road.pasted_after(pasted)
        road.check(f"{label}: the recording ran on, and the tap after it pastes the text", reads[:1] == [TEXT], reads)


def clipboard(target="UTF8_STRING"):
    got = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-target", target], capture_output=True, timeout=5)
    return got.stdout.decode(errors="replace") if got.returncode == 0 else None


def own_window_copy(road, kit):
    """History's copy button clicked with the mouse (the program's own GTK then owns the
    clipboard), then a dictation: the copy is the clipboard again, not the paste's own text,
    which carries the clipboard managers' hint."""
    open_section(road.session, "History", "Open Recordings Folder")
    copy = 'main li button[aria-label="Copy transcription to clipboard"]'
    # The rows come after the section's heading, and later still on a loaded machine.
    wait_for(lambda: road.session.run_sync("return document.querySelector(arguments[0]) !== null;", [copy]), 10)
    x, y = road.session.run_sync("const r = document.querySelector(arguments[0]).getBoundingClientRect(); "
                                 "return [r.x + r.width / 2, r.y + r.height / 2];", [copy])
    subprocess.run(["xdotool", "mousemove", "--window", native_window("Murvelle"), str(round(x)), str(round(y)),
                    "click", "1"], check=True)
    road.check("History's copy button puts the row's text on the clipboard", wait_for(lambda: clipboard() == TEXT, 5),
               clipboard())
    pasted = len(road.chords())
    start_recording(road, "after the copy", "key", "ctrl+space")
    road.mic.say(kit.pcm)
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
    _, reads = road.pasted_after(pasted)
    road.check("after the copy: the dictation is pasted", reads[:1] == [TEXT], reads)
    road.check("after the copy: the clipboard is the copy again",
               wait_for(lambda: clipboard() == TEXT and "x-kde-passwordManagerHint" not in (clipboard("TARGETS") or ""), 5)
               and clipboard("TARGETS") is not None, (clipboard(), clipboard("TARGETS")))


def on_demand(road, kit):
    bounces(road, kit)
    own_window_copy(road, kit)
    # lctrl+space grabs what ctrl+space grabs; giving it up must leave ctrl+space's grab. A
    # press of it would fire ctrl+space's binding too, so it is refused once it was tried.
    ok, value = road.invoke("change_binding", {"id": "transcribe_with_post_process", "binding": "lctrl+space"})
    road.check("transcribe_with_post_process refused lctrl+space, which ctrl+space's binding matches",
               ok and value.get("success") is False
               and value.get("error") == "Failed to register shortcut: Shortcut 'lctrl+space' is already in use", value)
    ok, value = road.invoke("change_binding", {"id": "transcribe_with_post_process", "binding": "ctrl+shift+space"})
    road.check("transcribe_with_post_process bound to ctrl+shift+space", ok and value.get("success"), value)
    got = start_recording(road, "ctrl+space after lctrl+space went", "key", "ctrl+space")
    road.check("ctrl+space after lctrl+space went: the window gets Control, not the space",
               "space" not in got and "Control_L" in got, got)
    cancel(road, "ctrl+space after lctrl+space went")


def always_on(road, kit):
    """On the German layout (set before the program and the window start)."""
    bounces(road, kit)
    altgr_e = ["key", "108+e"]  # the right Alt key, AltGr on this layout
    # Unbound, the window gets e with AltGr's Mod5 (128): what types €.
    typed = keys_then_marker(road, *altgr_e, states=True)
    road.check("German layout: unbound, AltGr+e reaches the window as e with Mod5", "e/128" in typed, typed)
    ok, value = road.invoke("change_binding", {"id": "transcribe", "binding": "altgr+e"})
    road.check("transcribe bound to altgr+e", ok and value.get("success"), value)
    got = start_recording(road, "German layout, altgr+e", *altgr_e)
    road.check("German layout, altgr+e: no € reaches the window", "EuroSign" not in got and "e" not in got, got)
    cancel(road, "German layout, altgr+e")


def slow_stop(road, kit):
    """Shell shortcuts: Escape while the microphone is quiet, twice."""
    def escape_reaches_window():
        return "Escape" in keys_then_marker(road, "key", "Escape")

    road.check("the window gets Escape before a recording", escape_reaches_window())
    for attempt in ("first", "second"):
        label = f"{attempt} cancel during a slow stop"
        start_recording(road, label, "key", "ctrl+space")
        road.mic.say(kit.pcm[:len(kit.pcm) // 4], tail_ms=0)
        road.mic.quiet.set()
        done = log_text().count(CANCELLED)
        try:
            got = keys_then_marker(road, "key", "Escape")
            road.check(f"{label}: Escape is the program's", "Escape" not in got, got)
            road.check(f"{label}: back to idle", wait_for(lambda: log_text().count(CANCELLED) > done, 15),
                       log_text()[-2000:])
        finally:
            road.mic.quiet.clear()
        road.check(f"{label}: the window gets Escape once idle", wait_for(escape_reaches_window, 10))
    ok, page = road.invoke("get_history_entries", {})
    road.check("no paste, no row", not road.chords() and ok and page.get("entries") == [], (road.chords(), page))


# name (short: it is in the instance socket's path), stored settings over the common ones, the
# steps, the keyboard layout
CASES = [
    ("mic on demand", {"always_on_microphone": False}, on_demand, "us"),
    ("mic always on", {"always_on_microphone": True}, always_on, "de"),
    ("shell slow stop", {"keyboard_implementation": "shell_shortcuts"}, slow_stop, "us"),
]


def main():
    binary, target, fixtures, artifacts, bounce_keys = sys.argv[1:6]
    faulthandler.dump_traceback_later(170, exit=True)
    base = os.environ["HOME"]
    kit = SimpleNamespace(binary=binary, target=target, fixtures=fixtures, artifacts=artifacts, base=base,
                          bounce_keys=bounce_keys,
                          pcm=pcm_of(os.path.join(fixtures, "hello_world_tones.wav")),
                          mic=Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"]))
    results = []
    try:
        for *case, layout in CASES:
            subprocess.run(["setxkbmap", layout], check=True)
            results += run_case(kit, case)
    finally:
        subprocess.run(["setxkbmap", "us"], check=False)
        kit.mic.close()
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
