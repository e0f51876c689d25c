"""The real program's tray on a private session bus with a test StatusNotifierWatcher, a test
desktop portal and LANGUAGE=de. A host's left click (Activate) shows the hidden window; a light
desktop gives the _dark icons, and a switch to dark gives the plain ones. A hidden start before any tray host shows the window, and its item registers once
the host comes. Then a fresh home: title, icon (no theme name, pixmaps of every size; the
window's _NET_WM_ICON in every size too), menu rows, the newest transcript copied as
stored (read back by xclip), "Einstellungen..." maps the main window, "Beenden" exits 0. A
dictation started and stopped by second starts (a private PulseAudio microphone) turns the menu
busy and idle again, and no dbusmenu id names two entries across those layouts. Two
installed models are listed by name (marked, as this build cannot run them), the selected one
checked, and picking the other switches to it. A run without a session bus still starts and shows its window. The portal's dark choice darkens
the window of the "system" theme too, at start and when it changes."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from dictation_road_e2e import Microphone  # noqa: E402
from status_notifier_watcher import Portal, Watcher, activate, rows  # noqa: E402
from webdriver_check import end_process  # noqa: E402

MARK = " (Von diesem Build nicht unterstützt)"
EXPECTED = [
    "Murvelle v1.1.1 (disabled)", "–", "Letzte Transkription kopieren", "–", "Modell",
    "Modell entladen (disabled)", "–", "Einstellungen...", "Nach Updates suchen...", "–", "Beenden",
]


def visible_main_window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$"], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def window_brightness():
    """The mean brightness (0-255) of the visible main window as the X server holds it, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$"], capture_output=True, text=True)
    if not r.stdout.split():
        return None
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", r.stdout.split()[0]], capture_output=True,
                         text=True).stdout
    pos = dict(line.split("=", 1) for line in geo.split())
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), int(pos["X"]), int(pos["Y"]),
                                      int(pos["WIDTH"]), int(pos["HEIGHT"]))
    if shot is None:
        return None
    data, n = shot.get_pixels(), shot.get_n_channels()
    step = n * 97  # a sample of the pixels is enough
    values = [data[i] for i in range(0, len(data) - 2, step)]
    return sum(values) / max(1, len(values))


TRAY_SIDES = [16, 22, 24, 32, 44, 48, 64, 96, 128, 256]
WINDOW_SIDES = [16, 24, 32, 48, 64, 96, 128]


def pixmap_sides(pixmaps):
    """The sides of the item's pixmaps; a pixmap that is not square or lacks bytes counts as None."""
    return sorted((w if w == h and len(data) == w * h * 4 else None for w, h, data in pixmaps), key=lambda w: w or 0)


def pixmap_shade(pixmaps):
    """"dark" or "light": the mean colour of the largest pixmap's opaque pixels (ARGB bytes)."""
    w, h, data = max(pixmaps, key=lambda p: p[0])
    data = bytes(data)
    values = [data[i + 1] for i in range(0, len(data), 4) if data[i] > 200]
    return "dark" if sum(values) / max(1, len(values)) < 128 else "light"


def window_icon_sides():
    """The sides of the images in the visible main window's _NET_WM_ICON, read by xprop."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$"], capture_output=True, text=True)
    if not r.stdout.split():
        return []
    out = subprocess.run(["xprop", "-id", r.stdout.split()[0], "_NET_WM_ICON"], capture_output=True, text=True).stdout
    import re
    return sorted(int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out) if w == h)


def wait(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.1)
    raise AssertionError("timed out: " + what)


def program_env(home, extra_env=None):
    env = dict(os.environ, HOME=home, LANGUAGE="de", LANG="de_DE.UTF-8", **(extra_env or {}))
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    return env


def start(binary, home, extra_env=None, args=()):
    proc = subprocess.Popen([binary, *args], env=program_env(home, extra_env), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    # Read as it comes: a full pipe would stop the program at its next log line.
    proc.output = []
    proc.reader = threading.Thread(target=lambda: proc.output.extend(proc.stdout), daemon=True)
    proc.reader.start()
    return proc


def stop(proc, failures):
    """Ends PROC if it still runs and returns its output, printed when something failed."""
    end_process(proc)
    proc.reader.join(10)
    out = "".join(proc.output)
    if failures:
        print(out)
    return out


def main():
    binary = sys.argv[1]
    failures = []

    def check(cond, message):
        if not cond:
            failures.append(message)
            print("FAIL:", message)

    # No tray host yet: the hidden start shows the window; the item waits for the host.
    watcher = None
    with tempfile.TemporaryDirectory() as home:
        proc = start(binary, home, args=["--start-hidden"])
        try:
            wait(visible_main_window, 30, "window of a hidden start without a tray host")
            watcher = Watcher()
            item = watcher.wait_item()
            check(watcher.prop(item, "Title") == "Murvelle v1.1.1", "late host: title %r" % watcher.prop(item, "Title"))
            quit_id = [r[2] for r in rows(watcher.layout(item)[1]) if r[1] == "Beenden"]
            check(len(quit_id) == 1, "late host: one quit row")
            watcher.click(item, quit_id[0])
            code = proc.wait(20)
            check(code == 0, "late host: exit code %r" % code)
        except (AssertionError, RuntimeError) as e:
            # The watcher, once made, stays: its object cannot be exported twice on the bus.
            failures.append("late host: %s: %s" % (type(e).__name__, e))
        finally:
            stop(proc, failures)
    if watcher is None:
        watcher = Watcher()

    with tempfile.TemporaryDirectory() as home:
        with watcher.cond:
            watcher.items.clear()
        proc = start(binary, home, args=["--start-hidden"])
        try:
            item = watcher.wait_item()
            check(watcher.prop(item, "Title") == "Murvelle v1.1.1", "title: %r" % watcher.prop(item, "Title"))
            # No icon theme holds the icon, so the item names none and carries every size.
            check(watcher.prop(item, "IconName") == "", "icon name: %r" % watcher.prop(item, "IconName"))
            sides = pixmap_sides(watcher.prop(item, "IconPixmap"))
            check(sides == TRAY_SIDES, "icon pixmap sides: %r" % sides)
            # The first menu arrives with the first apply.
            got = []

            def menu_ready():
                nonlocal got
                got = [r for r in rows(watcher.layout(item)[1]) if r[0] == 0]
                return len(got) == len(EXPECTED)
            wait(menu_ready, 20, "menu rows")
            texts = [r[1] for r in got]
            check(texts == EXPECTED, "rows: %r" % texts)
            check(not visible_main_window(), "a hidden start with a tray keeps the window hidden")
            ids = {r[1]: r[2] for r in got}
            # The newest row's text reaches the clipboard as stored, spaces and all.
            db = os.path.join(home, ".local/share/com.ostrel58.murvelle/history.db")
            wait(lambda: os.path.exists(db), 20, "history database")
            with sqlite3.connect(db, timeout=10) as conn:
                conn.executemany("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                                 "VALUES (?, ?, 't', ?)", [("a.wav", 1, "older"), ("b.wav", 2, "  hi  ")])
            watcher.click(item, ids["Letzte Transkription kopieren"])
            pasted = []

            def clipboard_holds():
                r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=5)
                pasted[:] = [r.stdout]
                return r.returncode == 0 and r.stdout == "  hi  "
            try:
                wait(clipboard_holds, 20, "clipboard text")
            except AssertionError:
                check(False, "clipboard: %r" % pasted)
            # A left click on the icon, as a host reports it.
            activate(watcher, item)
            wait(visible_main_window, 20, "main window mapped by Activate")
            subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$", "windowunmap"], capture_output=True)
            wait(lambda: not visible_main_window(), 10, "main window unmapped")
            watcher.click(item, ids["Einstellungen..."])
            wait(visible_main_window, 20, "main window mapped")
            watcher.click(item, ids["Beenden"])
            code = proc.wait(20)
            check(code == 0, "exit code %r" % code)
        finally:
            stop(proc, failures)

    # A dictation's busy menu and the idle one after it: hosts keep an entry's properties
    # (its shortcut) by id, so no id may name another entry in any of the layouts. Each step
    # waits for the state the last one brought; a loaded machine only makes the waits longer.
    with tempfile.TemporaryDirectory() as home:
        with watcher.cond:
            watcher.items.clear()
        proc = start(binary, home, args=["--start-hidden"])
        env = program_env(home)
        mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
        log = os.path.join(home, ".local/share/com.ostrel58.murvelle/logs/murvelle.log")
        layouts = []
        try:
            item = watcher.wait_item()

            def layout_with(cancel):
                got = [(r[1], r[2]) for r in rows(watcher.layout(item)[1]) if r[0] == 0 and r[1] != "–"]
                if ("Abbrechen" in dict(got)) != cancel or len(got) < 5:
                    return False
                layouts.append(got)
                return True

            def toggle(what):
                # A second start hands its arguments to the first and ends; it says whether it did.
                r = subprocess.run([binary, "--toggle-transcription"], env=env, capture_output=True, text=True, timeout=120)
                check(r.returncode == 0, "%s: the second start ended %r: %s" % (what, r.returncode, r.stdout + r.stderr))
            wait(lambda: layout_with(False), 60, "the idle menu")
            toggle("start")
            started = time.monotonic()
            wait(lambda: layout_with(True), 90, "the busy menu of a dictation")

            def recording():
                if not os.path.exists(log):
                    return False
                with open(log, errors="replace") as f:
                    return "recording is ready" in f.read()
            # The menu turns busy before the microphone delivers, and a second start can follow
            # within the press debounce (30 ms): stop once the recording runs, as a person would.
            wait(recording, 90, "the recording of a dictation")
            time.sleep(max(0.0, 0.3 - (time.monotonic() - started)))
            toggle("stop")
            wait(lambda: layout_with(False), 90, "the idle menu after the dictation")
            owner, number = {}, {}
            for got in layouts:
                for text, cid in got:
                    check(owner.setdefault(cid, text) == text, "id %d names %r and %r" % (cid, owner[cid], text))
                    check(number.setdefault(text, cid) == cid, "%r is id %d and %d" % (text, number[text], cid))
        except (AssertionError, RuntimeError, subprocess.TimeoutExpired) as e:
            tail = ""
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    tail = "".join(f.readlines()[-30:])
            failures.append("busy menu: %s (%d layouts)\n%s" % (e, len(layouts), tail))
        finally:
            mic.close()
            stop(proc, failures)

    # Installed models: listed by name under the selected one's name, switched from the menu.
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, ".local/share/com.ostrel58.murvelle")
        os.makedirs(os.path.join(data, "models"))
        for name in ("alpha-test.bin", "beta-test.bin"):
            with open(os.path.join(data, "models", name), "wb") as f:
                f.write(b"\0" * 64)
        settings_file = os.path.join(data, "settings_store.json")
        with open(settings_file, "w") as f:
            # Immediately: a switch records the choice without loading these stand-in files.
            json.dump({"settings": {"selected_model": "alpha-test", "model_unload_timeout": "immediately",
                                    "onboarding_completed": True}}, f)
        with watcher.cond:
            watcher.items.clear()
        proc = start(binary, home, args=["--start-hidden"])

        def model_rows():
            return [r for r in rows(watcher.layout(item)[1])
                    if r[0] == 1 or (r[0] == 0 and r[1].startswith(("Alpha", "Beta")))]
        try:
            item = watcher.wait_item()
            wait(lambda: len(model_rows()) == 3, 20, "model rows")
            texts = [(r[0], r[1]) for r in model_rows()]
            # Stand-in GGML files: this build cannot run them, so each carries the mark.
            check(texts == [(0, "Alpha Test"), (1, "[x] Alpha Test" + MARK), (1, "[ ] Beta Test" + MARK)],
                  "model rows: %r" % texts)
            beta = [r[2] for r in model_rows() if r[1] == "[ ] Beta Test" + MARK]
            watcher.click(item, beta[0])

            def switched():
                return [(r[0], r[1]) for r in model_rows()] == [(0, "Beta Test"), (1, "[ ] Alpha Test" + MARK),
                                                                (1, "[x] Beta Test" + MARK)]
            wait(switched, 20, "menu after the switch")
            with open(settings_file) as f:
                selected = json.load(f)["settings"].get("selected_model")
            check(selected == "beta-test", "stored selection %r" % selected)
        except (AssertionError, RuntimeError, IndexError) as e:
            failures.append(str(e))
        finally:
            stop(proc, failures)

    # The desktop's light or dark choice picks the icon set and the "system" theme of the
    # window, and both follow it when it changes; a start on a dark desktop draws dark at once.
    portal = Portal(watcher.bus, 2)
    with tempfile.TemporaryDirectory() as home:
        with watcher.cond:
            watcher.items.clear()
        proc = start(binary, home, args=["--start-hidden"])
        try:
            item = watcher.wait_item()
            icon_is = lambda shade: pixmap_shade(watcher.prop(item, "IconPixmap")) == shade  # noqa: E731
            wait(lambda: icon_is("dark"), 20, "the _dark icon on a light desktop")
            check(pixmap_sides(watcher.prop(item, "IconPixmap")) == TRAY_SIDES, "icon pixmap sides")
            activate(watcher, item)
            wait(lambda: (window_brightness() or 0) > 180, 30, "a light window on a light desktop")
            sides = window_icon_sides()
            check(sides == WINDOW_SIDES, "the window's icon sides: %r" % sides)
            portal.set(1)
            wait(lambda: icon_is("light"), 20, "the plain icon after a switch to dark")
            wait(lambda: (window_brightness() or 255) < 90, 20, "a dark window after a switch to dark")
        except (AssertionError, RuntimeError) as e:
            failures.append("theme: %s (window brightness %s)" % (e, window_brightness()))
        finally:
            stop(proc, failures)
    with tempfile.TemporaryDirectory() as home:
        with watcher.cond:
            watcher.items.clear()
        proc = start(binary, home)
        try:
            wait(lambda: (window_brightness() or 255) < 90, 30, "a dark window on a dark desktop")
        except AssertionError as e:
            failures.append("theme at start: %s (window brightness %s)" % (e, window_brightness()))
        finally:
            stop(proc, failures)

    # No session bus: no tray this run, and a hidden start shows the window.
    with tempfile.TemporaryDirectory() as home:
        proc = start(binary, home, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, ["--start-hidden"])
        try:
            wait(visible_main_window, 30, "window of a start without a bus")
        except AssertionError as e:
            failures.append(str(e))
        finally:
            out = stop(proc, [])
            check("No tray icon this run: no session bus" in out, "no-bus log line missing")
            if failures:
                print(out)

    for failure in failures:
        print("FAIL:", failure)
    print("%d passed, %d failed" % (5 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
