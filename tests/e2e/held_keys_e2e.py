#!/usr/bin/env python3
"""Pastes and the cancel key under keys the user still holds, in the real program (run under
with_pulse.sh, with_keyring.sh, with_xvfb.sh).

Usage: held_keys_e2e.py BINARY PASTE_TARGET PC_FIXTURES ARTIFACT_DIR
One fresh home and start of the program per case, as in dictation_road_e2e.py:
- held stop: toggle mode, the stopping ctrl+space held for 1.2 s: the text reaches the target
  window once the keys are up, not into the program's own grab;
- own window: the main window given the X focus, a real click into Advanced's "Add a word"
  field, a typed probe letter read back from it, then a dictation with the default paste
  method: the field gets the text, not the clipboard the user had;
- push-to-talk cancel, key hook and desktop shortcuts: with ctrl+space held, Escape (which then
  arrives as ctrl+Escape) cancels: nothing pasted, no row;
- push-to-talk with direct typing, key hook and desktop shortcuts: Space let go first and Control
  a second later: the text is typed once Control is up, as text, and its space starts no
  recording of the program's own.
Prints "N passed, N failed".
"""
import faulthandler
import os
import subprocess
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import log_text, native_window, report, wait_for  # noqa: E402
from dictation_road_e2e import SENTINEL, TEXT, Microphone, pcm_of, run_case  # noqa: E402
from ui_sections_e2e import open_section  # noqa: E402
from ui_window_e2e import screenshot  # noqa: E402

CANCELLED = "Operation cancellation completed"
PASTED = "Text pasted successfully"


def start(road, label, *keys):
    before = road.accepted()
    subprocess.run(["xdotool", *keys], check=True)
    road.check(f"{label}: a recording starts", wait_for(lambda: road.accepted() > before), log_text()[-2000:])


def held_stop(road, kit):
    """The stop chord held for 1.2 s, as people do."""
    start(road, "held stop", "key", "ctrl+space")
    road.mic.say(kit.pcm)
    subprocess.run(["xdotool", "keydown", "ctrl+space"], check=True)
    try:
        time.sleep(1.2)
        held_chords = len(road.chords())
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl+space"], check=True)
    released = time.monotonic() * 1000
    road.check("held stop: no paste while the chord is down", held_chords == 0, road.chords())
    at, reads = road.pasted_after(0)
    road.check("held stop: the target gets the text once the keys are up",
               reads[:1] == [TEXT] and at is not None and at >= released - 50, (at, released, reads))
    road.check("held stop: the clipboard comes back", road.restored(reads), reads)
    road.check("held stop: one paste reported", wait_for(lambda: log_text().count(PASTED) == 1, 5), log_text()[-2000:])


FIELD = "main input[placeholder=\"Add a word\"]"


def field_value(road):
    return road.session.run_sync(f"const f = document.querySelector('{FIELD}'); return f ? f.value : null;")


def focus_field(road):
    """The keyboard focus in the field, as a person gives it: the main window gets the X focus
    (Xvfb has no window manager to give it on a click), then a real click into the field. True
    once a letter typed by xdotool stands in the field; the letter is taken out again."""
    window = native_window("Murvelle")
    if not window:
        return False
    for _ in range(3):
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
        # Below the fold of the window as it opens: scrolled into view, or the click misses it.
        x, y = road.session.run_sync(f"const f = document.querySelector('{FIELD}'); f.scrollIntoView({{block: 'center'}});"
                                     " const r = f.getBoundingClientRect();"
                                     " return [r.x + r.width / 2, r.y + r.height / 2];")
        subprocess.run(["xdotool", "mousemove", "--window", window, str(round(x)), str(round(y)), "click", "1"],
                       check=True)
        subprocess.run(["xdotool", "type", "q"], check=True)
        if wait_for(lambda: field_value(road) == "q", 3):
            subprocess.run(["xdotool", "key", "BackSpace"], check=True)
            return bool(wait_for(lambda: field_value(road) == "", 3))
    return False


def own_window(road, kit):
    """A dictation into Advanced's "Add a word" field of the program's own window."""
    road.check("Advanced opens", open_section(road.session, "Advanced", "Custom Words"))
    road.check("the field has the keyboard focus: a typed letter lands in it", focus_field(road), field_value(road))
    start(road, "own window", "key", "ctrl+space")
    road.mic.say(kit.pcm)
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
    road.check("own window: the field gets the text", wait_for(lambda: field_value(road) == TEXT, 20), field_value(road))
    road.check("own window: one paste reported", wait_for(lambda: log_text().count(PASTED) == 1, 5), log_text()[-2000:])
    road.check("own window: the user's clipboard comes back", road.restored([]))
    road.check("own window: nothing reached the other window", not road.chords(), road.chords())
    road.check("own window: the field does not hold the user's clipboard", SENTINEL not in (field_value(road) or ""),
               field_value(road))
    gone = road.on_page("/src/overlay/index.html") and wait_for(lambda: not road.overlay_card(), 5)
    road.check("own window: the overlay hides after the paste", gone, road.overlay_card())
    road.check("own window: back on the main page", road.on_page("/"))
    screenshot(road.session, kit.artifacts, "own-window-dictation")


def ptt_cancel(road, kit, hook):
    """Push-to-talk: Escape while ctrl+space is still held."""
    done = log_text().count(CANCELLED)
    before = road.accepted()  # before the press: a quick start is counted too
    subprocess.run(["xdotool", "keydown", "ctrl+space"], check=True)
    try:
        road.check("held chord: a recording starts", wait_for(lambda: road.accepted() > before), log_text()[-2000:])
        road.mic.say(kit.pcm[:len(kit.pcm) // 2], tail_ms=0)
        if hook:
            # The plain key and the key with the chord's Control.
            road.check("held chord: the cancel key is claimed", wait_for(
                lambda: log_text().count("Registered tovik-keys shortcut: cancel") >= 2, 5), log_text()[-2000:])
        seen = len(road.target.snapshot())
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        road.check("held chord: Escape cancels",
                   wait_for(lambda: log_text().count(CANCELLED) > done, 10), log_text()[-2000:])
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl+space"], check=True)
    road.check("held chord: the window did not get Escape",
               not [l for l in road.target.snapshot()[seen:] if l[:2] == ["press", "Escape"]], road.target.snapshot())
    time.sleep(1.0)  # a paste would come within this
    ok, page = road.invoke("get_history_entries", {})
    road.check("held chord: no paste, no row",
               not road.chords() and ok and page.get("entries") == [] and PASTED not in log_text(),
               (road.chords(), page))


def typed_since(road, seen):
    return "".join(bytes.fromhex(l[1]).decode() for l in road.target.snapshot()[seen:] if l[0] == "char")


def under_control(lines):
    """Presses of other keys that reached the window with Control down (state bit 4)."""
    return [l for l in lines if l[0] == "press" and not l[1].startswith("Control") and int(l[2]) & 4]


def held_ctrl_direct(road, kit):
    """Push-to-talk, direct typing: Space let go first, Control a second later."""
    before = road.accepted()
    seen = len(road.target.snapshot())
    subprocess.run(["xdotool", "keydown", "ctrl+space"], check=True)
    try:
        road.check("held ctrl: a recording starts", wait_for(lambda: road.accepted() > before), log_text()[-2000:])
        road.mic.say(kit.pcm)
        subprocess.run(["xdotool", "keyup", "space"], check=True)
        time.sleep(1.0)
        early = road.target.snapshot()[seen:]
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl"], check=True)
    road.check("held ctrl: nothing is typed while Control is down",
               not [l for l in early if l[0] == "char"] and not under_control(early), early)
    road.check("held ctrl: the window gets the text once Control is up",
               wait_for(lambda: typed_since(road, seen) == TEXT, 20), typed_since(road, seen))
    road.check("held ctrl: no key reached the window with Control", not under_control(road.target.snapshot()[seen:]),
               road.target.snapshot()[seen:])
    road.check("held ctrl: one paste reported", wait_for(lambda: log_text().count(PASTED) == 1, 5), log_text()[-2000:])
    time.sleep(1.0)  # a recording set off by the typed space would have started by now
    road.check("held ctrl: the typing starts no recording", road.accepted() == before + 1, log_text()[-2000:])


# name (short: it is in the instance socket's path), stored settings over the common ones, the steps
CASES = [
    ("held stop", {}, held_stop),
    ("own window", {}, own_window),
    ("ptt hook", {"push_to_talk": True}, lambda road, kit: ptt_cancel(road, kit, True)),
    ("ptt shell", {"push_to_talk": True, "keyboard_implementation": "shell_shortcuts"},
     lambda road, kit: ptt_cancel(road, kit, False)),
    ("direct hook", {"push_to_talk": True, "paste_method": "direct"}, held_ctrl_direct),
    ("direct shell", {"push_to_talk": True, "paste_method": "direct", "keyboard_implementation": "shell_shortcuts"},
     held_ctrl_direct),
]


def main():
    binary, target, fixtures, artifacts = sys.argv[1:5]
    faulthandler.dump_traceback_later(170, exit=True)
    base = os.environ["HOME"]
    kit = SimpleNamespace(binary=binary, target=target, fixtures=fixtures, artifacts=artifacts, base=base,
                          pcm=pcm_of(os.path.join(fixtures, "hello_world_tones.wav")),
                          mic=Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"]))
    only = os.environ.get("HELD_KEYS_CASE")
    results = []
    try:
        for case in CASES:
            if not only or case[0] == only:
                results += run_case(kit, case)
    finally:
        kit.mic.close()
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
