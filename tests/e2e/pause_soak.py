#!/usr/bin/env python3
"""A long series of push-to-talk dictations with the pauses people make, on the real program:
Ctrl+Space held by X test keys while the private microphone plays the tone recording, released,
the text pasted into a Tk text window. Between dictations it pauses PAUSE seconds (default
12-20: the page's script contexts are let go after some idle seconds, and a fault there showed
only after such pauses); every CHANGE_EVERY-th dictation (0: never) it turns voice detection on
or off and rescans the models through the page, as a user does in the window between
dictations. The program must stay alive and write no crash report; the pastes are counted.
Not part of the suite (it takes PAUSE times N); run it by hand after changes to the windows:

  tests/fixtures/pulse/with_pulse.sh tests/e2e/with_xvfb.sh python3 tests/e2e/pause_soak.py \
      build/murvelle build/tests/engines/pc_fixtures [N]

Environment: PAUSE="12-20" (seconds, a range or one value), COMPOSITOR=none|wm|before|after
(no window manager, openbox alone, or openbox and xcompmgr started before the program or after
its window), LOAD=K (K CPU burners
beside it), CHANGE_EVERY=4, FILES=K (instead of dictations: K file transcriptions started from
the page, PAUSE apart), EAGER=MS (speak MS milliseconds after the press instead of once the
microphone records, as people do: the first syllables are counted, "hello" whole or cut),
SOAK_LOG=FILE (the program's log is kept there), SHOTS=DIR (the screen while the first three
dictations record, to look at the overlay; GDK_SCALE=2 for a 2x screen).
RELIABLE=1 (the reliable paste), SLOW_TARGET=MS (the Tk window fetches the text MS after the
paste keys), MANAGER=read|own (a clipboard manager beside it), TOGGLE=1 (a press starts and a
second press stops, instead of holding), TARGET=gtk (a GTK text view to paste into instead of
Tk's), WINDOW=hidden (the main window closed to the tray before the first dictation, by the
close request a window manager sends; a tray host runs on the session bus, so start the soak as
with_pulse.sh dbus-run-session -- with_xvfb.sh ..., since with_pulse.sh leaves no bus) or
WINDOW=history (History shown, by a click on its entry).
Each dictation's report in the log is held against what arrived: a paste the program calls done
that never reached the window fails the run.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_text, wait_for  # noqa: E402
from dictation_road_e2e import Microphone, pcm_of, program_pid, speak  # noqa: E402

TK_TARGET = """
wm title . soak-target
text .t -width 60 -height 10
pack .t
focus .t
proc dump {} { set f [open $::env(SOAK_OUT) w]; puts -nonewline $f [.t get 1.0 end-1c]; close $f; after 100 dump }
after 100 dump
# A target busy elsewhere fetches the text some moments after the keys.
if {[info exists ::env(SLOW_TARGET)]} { bind .t <<Paste>> {after $::env(SLOW_TARGET) {tk_textPaste .t}; break} }
"""

# The same window in GTK, whose paste asks for the toolkit's own target before the text.
GTK_TARGET = """import os, gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
window = Gtk.Window(title="soak-target")
view = Gtk.TextView()
window.add(view)
window.set_default_size(480, 200)
window.show_all()
def dump():
    buf = view.get_buffer()
    with open(os.environ["SOAK_OUT"], "w") as f:
        f.write(buf.get_text(buf.get_start_iter(), buf.get_end_iter(), True))
    return True
GLib.timeout_add(100, dump)
Gtk.main()
"""

# A clipboard manager as desktops run them: it reads each new clipboard text some moments after
# the owner changes (MANAGER=read), and with MANAGER=own also takes the clipboard over with it.
MANAGER = """import os, random, gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk
clip = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
own = os.environ["MANAGER"] == "own"
taken = [0.0]
def got(_, text):
    if own and text:
        taken[0] = GLib.get_monotonic_time()
        clip.set_text(text, -1)
def changed(*_):
    if GLib.get_monotonic_time() - taken[0] < 100000:
        return  # its own copy
    GLib.timeout_add(random.randint(20, 300), lambda: clip.request_text(got) and False)
clip.connect("owner-change", changed)
Gtk.main()
"""

SHOT = """import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], "png", [], [])
"""


def save_screen(path):
    """The whole screen as a PNG, by the system's Python, which has GTK's bindings."""
    subprocess.run(["/usr/bin/python3", "-c", SHOT, path], check=False)


def pause_range():
    low, _, high = os.environ.get("PAUSE", "12-20").partition("-")
    return float(low), float(high or low)


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


def recording():
    out = subprocess.run(["pactl", "list", "short", "source-outputs"], capture_output=True, text=True).stdout
    return bool(out.strip())


def crash_reports(home):
    folder = os.path.join(home, ".local/state/murvelle/Crashes")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def start_compositor(procs, manager_only=False):
    procs.append(subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)
    if manager_only:
        return
    procs.append(subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)


def place_main_window(how):
    """Closes the main window to the tray, or shows History in it, as a person does."""
    if not how:
        return
    main = wait_for(lambda: (xdo("search", "--onlyvisible", "--name", "^Murvelle$").stdout.split() or [None])[0], 60)
    if not main:
        print("the main window did not show", flush=True)
        return
    if how == "hidden":
        # The test helper built beside the fixtures (build/tests/engines/pc_fixtures).
        closer = os.path.join(os.path.dirname(os.path.dirname(sys.argv[2])), "e2e", "x11_window")
        subprocess.run([closer, "close", "Murvelle"], check=False)
        gone = wait_for(lambda: "IsViewable" not in subprocess.run(["xwininfo", "-id", main], capture_output=True,
                                                                  text=True).stdout, 5)
        print(f"main window closed to the tray: {'yes' if gone else 'no'}", flush=True)
    elif how == "history":
        scale = int(os.environ.get("GDK_SCALE", "1"))
        xdo("mousemove", "--window", main, str(68 * scale), str(135 * scale), "click", "1")
        time.sleep(2)
    if os.environ.get("SHOTS"):
        os.makedirs(os.environ["SHOTS"], exist_ok=True)
        save_screen(os.path.join(os.environ["SHOTS"], f"window-{how}.png"))


def main():
    binary, fixtures = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    files = int(os.environ.get("FILES", "0"))
    change_every = int(os.environ.get("CHANGE_EVERY", "4"))
    compositor = os.environ.get("COMPOSITOR", "none")
    eager = float(os.environ["EAGER"]) if os.environ.get("EAGER") else None
    low, high = pause_range()
    home = os.environ["HOME"]
    data = os.path.join(home, ".local/share/com.ostrel58.murvelle")
    os.makedirs(os.path.join(data, "models"), exist_ok=True)
    shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(data, "models", "parakeet-tdt-0.6b-v2-int8"))
    with open(os.path.join(data, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "selected_model": "parakeet-tdt-0.6b-v2",
                                "transcription_source": "local", "push_to_talk": os.environ.get("TOGGLE") != "1", "vad_enabled": False,
                                "always_on_microphone": False, "audio_feedback": False,
                                "post_process_enabled": False, "paste_method": "ctrl_v", "app_language": "en",
                                "log_level": "debug", "reliable_paste": os.environ.get("RELIABLE") == "1",
                                "whats_new_last_seen_version": "1.1.1"}}, f)
    work = tempfile.mkdtemp(prefix="murvelle-soak.")
    out_file = os.path.join(work, "pasted.txt")
    wav = os.path.join(fixtures, "hello_world_tones.wav")
    pcm = pcm_of(wav)
    mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    helpers = []
    for _ in range(int(os.environ.get("LOAD", "0"))):
        helpers.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
    if compositor in ("before", "wm"):
        start_compositor(helpers, manager_only=compositor == "wm")
    if os.environ.get("MANAGER"):
        helpers.append(subprocess.Popen(["/usr/bin/python3", "-c", MANAGER]))
    if os.environ.get("WINDOW") == "hidden":
        # A tray to close the window to; without one, a close ends the program.
        watcher = subprocess.Popen(
            ["/usr/bin/python3", "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); "
             "from status_notifier_watcher import Watcher; Watcher(); print('ready', flush=True); time.sleep(1e6)",
             os.path.dirname(os.path.abspath(__file__))], stdout=subprocess.PIPE, text=True)
        helpers.append(watcher)
        watcher.stdout.readline()
    tk_script = os.path.join(work, "target.tcl")
    with open(tk_script, "w") as f:
        f.write(TK_TARGET)
    tally = {"done": 0, "pasted": 0, "alive": True, "changes": 0, "vad": False, "pid": None,
             "claimed_lost": [], "failed_reported": 0, "wrong": []}

    # With voice detection on, the tones are no speech: a spoken sentence then, which the
    # scripted model hears as some text of its own. A paste is the window's text growing.
    speech = speak(work)

    def pasted_text():
        try:
            with open(out_file) as f:
                return f.read()
        except OSError:
            return ""

    def pasted():
        return len(pasted_text())

    def body(invoke, check, session):
        check("the shortcuts are set up", wait_for(lambda: "Shortcuts initialized successfully" in log_text(), 30))
        pid = program_pid(binary, home)
        tally["pid"] = pid
        if compositor == "after":
            start_compositor(helpers)
        command = ["/usr/bin/python3", "-c", GTK_TARGET] if os.environ.get("TARGET") == "gtk" else ["wish", tk_script]
        target = subprocess.Popen(command, env={**os.environ, "SOAK_OUT": out_file})
        helpers.append(target)
        window = wait_for(lambda: (xdo("search", "--name", "^soak-target$").stdout.split() or [None])[0], 15)
        check("the target window is up", window)
        time.sleep(2)
        place_main_window(os.environ.get("WINDOW"))
        total = files or count
        for n in range(1, total + 1):
            if not pid or not os.path.exists(f"/proc/{pid}"):
                break
            before = pasted()
            logged = len(log_text())
            xdo("windowfocus", "--sync", window)
            if files:
                ok, value = invoke("transcribe_file", {"filePath": wav})
                check(f"file transcription {n} starts", ok, value)
                wait_for(lambda: pasted() > before or not os.path.exists(f"/proc/{pid}"), 30)
                tally["pasted"] += pasted() > before
            else:
                toggle = os.environ.get("TOGGLE") == "1"
                xdo("keydown", "ctrl+space")
                if toggle:
                    time.sleep(random.uniform(0.05, 0.2))
                    xdo("keyup", "ctrl+space")
                if eager is None:
                    wait_for(recording, 3)
                else:
                    time.sleep(eager / 1000)
                mic.say(speech if tally["vad"] else pcm)
                if os.environ.get("SHOTS") and n <= 3:
                    os.makedirs(os.environ["SHOTS"], exist_ok=True)
                    save_screen(os.path.join(os.environ["SHOTS"], f"rec-{n}.png"))
                if toggle:
                    time.sleep(random.uniform(0.2, 1.0))  # the user stops a moment after speaking
                    xdo("keydown", "ctrl+space")
                    time.sleep(random.uniform(0.05, 0.2))
                xdo("keyup", "ctrl+space")
                wait_for(lambda: pasted() > before or not os.path.exists(f"/proc/{pid}"), 15)
                tally["pasted"] += pasted() > before
            # What the program said of this paste, held against what the window holds.
            report = wait_for(lambda: next((w for w in ("Text pasted successfully", "Failed to paste")
                                            if w in log_text()[logged:]), None), 20)
            if report == "Failed to paste":
                tally["failed_reported"] += 1
            elif report and not wait_for(lambda: pasted() > before, 3):
                tally["claimed_lost"].append(n)
            elif report and not tally["vad"] and not files and "world!" not in pasted_text()[before:]:
                tally["wrong"].append(n)  # something else than the transcript came in
            tally["done"] = n
            if change_every and invoke and n % change_every == 0 and os.path.exists(f"/proc/{pid}"):
                tally["vad"] = not tally["vad"]
                ok1, v1 = invoke("change_vad_enabled_setting", {"enabled": tally["vad"]})
                ok2, v2 = invoke("rescan_local_models", {})
                check(f"the changes after dictation {n} are taken", ok1 and ok2, f"{v1} {v2}")
                tally["changes"] += 1
            print(f"{time.strftime('%H:%M:%S')} {n}/{total} pasted {tally['pasted']} "
                  f"vad {'on' if tally['vad'] else 'off'}", flush=True)
            time.sleep(random.uniform(low, high))
        tally["alive"] = bool(pid) and os.path.exists(f"/proc/{pid}") and \
            open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"

    try:
        if change_every or files:
            results = drive(binary, body, prefix="murvelle-soak.")
        else:
            results = []

            def check(label, ok, detail=""):
                results.append((label, bool(ok), detail))

            program = subprocess.Popen([binary], stdout=open(os.path.join(work, "stderr.log"), "wb"),
                                       stderr=subprocess.STDOUT)
            try:
                body(None, check, None)
            finally:
                program.terminate()
                program.wait(20)
    finally:
        mic.close()
        for p in helpers:
            p.terminate()
    reports = crash_reports(home)
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {str(detail)[-400:]}")
    how = "toggle" if os.environ.get("TOGGLE") == "1" else "push-to-talk"
    kind = f"{files} file transcriptions" if files else f"{count} {how} dictations"
    print(f"{kind}, pauses {low:g}-{high:g} s, compositor {compositor}, load {os.environ.get('LOAD', '0')}: "
          f"{tally['done']} done, {tally['pasted']} pasted, {tally['changes']} setting changes and rescans, "
          f"alive: {'yes' if tally['alive'] else 'no'}, crash reports: {len(reports)}, "
          f"reported failed: {tally['failed_reported']}, reported pasted but never arrived: "
          f"{len(tally['claimed_lost'])} {tally['claimed_lost'] or ''}, other text pasted: "
          f"{len(tally['wrong'])} {tally['wrong'] or ''}")
    if not tally["alive"]:
        tail = [l for l in log_text().splitlines() if l][-5:]
        print("last log lines:\n  " + "\n  ".join(tail))
    if eager is not None:
        with open(out_file) as f:
            text = f.read()
        print(f"first syllables: {text.count('hello. world!')} whole, "
              f"{text.count('world!') - text.count('hello. world!')} cut")
    if os.environ.get("SOAK_LOG"):
        with open(os.environ["SOAK_LOG"], "w") as f:
            f.write(log_text())
    shutil.rmtree(work, ignore_errors=True)
    sound = tally["alive"] and not reports and not tally["claimed_lost"] and not tally["wrong"]
    return 0 if sound and all(ok for _, ok, _ in results) else 1


if __name__ == "__main__":
    sys.exit(main())
