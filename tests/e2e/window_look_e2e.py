#!/usr/bin/env python3
"""The main window as a person uses it (run under with_pulse.sh and with_xvfb.sh).

Usage: window_look_e2e.py BINARY [ARTIFACT_DIR [PC_FIXTURES]]
A History row shows its recording's length, and one press of Play, a real pointer click through
xdotool, starts it. The Keyboard Shortcuts dialog, opened by a real "?" key in the light theme, is solid: its padding,
where the page's text lies behind, reads back from the X server as the theme's background
exactly, and the backdrop beside it is darkened. In the dark theme the native box of a select (the
provider of a new cloud configuration) reads back dark, so its light text stays readable. In Arabic,
a real click opens the footer's model menu inside the window, no box clips the glyphs of the
footer's download state, and its strip reads in Arabic. With PC_FIXTURES, a real dictation in
Arabic (the scripted model, a loopback provider that holds the post-processing) shows the overlay
window processing, then transcribing as the page draws it again, each label keeping the glyphs
below the line in its box.
Screenshots land in ARTIFACT_DIR. Ends
with the line "N passed, N failed"."""
import math
import shutil
import os
import sqlite3
import struct
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402
from dictation_road_e2e import SHOWN_CARD, SHOWN_LABEL, Microphone, Provider, pcm_of, use_provider  # noqa: E402
from ui_window_e2e import DATA, screenshot, seed, wait_for  # noqa: E402

LIGHT_BACKGROUND = (0xFB, 0xFB, 0xFB)
# The page's check of glyphs a box clips, shared with the browser checks.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../ui/tests/browser/ink.js")) as f:
    INK = f.read()


def write_tone(path, seconds=2.0, rate=16000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(int(seconds * rate))))


def main_window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$"], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def mapped_window(session, check, name, ready="return !!document.querySelector('nav');"):
    """The main window once the page is READY, checked as mapped under NAME; None if it is not."""
    wait_for(session, ready, 15)
    win = main_window()
    check(f"the {name} is mapped", win)
    return win


def click_at(window, x, y):
    """A press and release at (X, Y) of WINDOW, after the pointer has come to rest there."""
    subprocess.run(["xdotool", "mousemove", "--window", window, str(int(x)), str(int(y))], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "click", "1"], check=True)


def pixels(window, rect):
    """RGB rows of RECT (x, y, w, h in window coordinates), as the X server holds them."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True).stdout
    pos = dict(line.split("=", 1) for line in geo.split())
    root = Gdk.get_default_root_window()
    x, y, w, h = (int(v) for v in rect)
    shot = Gdk.pixbuf_get_from_window(root, int(pos["X"]) + x, int(pos["Y"]) + y, w, h)
    data, stride, n = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    return [[tuple(data[r * stride + c * n: r * stride + c * n + 3]) for c in range(w)] for r in range(h)]


def overlay_handle(session, seconds=20):
    """The driver's handle of the overlay's web view once its page has loaded, or None; the
    session is left on the window it was on."""
    here = session.call("GET", f"/session/{session.id}/window")
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for handle in session.call("GET", f"/session/{session.id}/window/handles"):
                session.call("POST", f"/session/{session.id}/window", {"handle": handle})
                if wait_for(session, "return document.readyState === 'complete' && location.pathname === '/src/overlay/index.html'"
                                     " && !!window.__MURVELLE_IPC__;", 1):
                    return handle
            time.sleep(0.2)
        return None
    finally:
        session.call("POST", f"/session/{session.id}/window", {"handle": here})


def main():
    binary = sys.argv[1]
    artifacts = os.path.realpath(sys.argv[2]) if len(sys.argv) > 2 else None
    fixtures = sys.argv[3] if len(sys.argv) > 3 else None
    # Nothing else opens over the page: no what's-new note, no update check.
    base = {"onboarding_completed": True, "theme": "light", "update_checks_enabled": False,
            "show_whats_new_on_update": False, "whats_new_last_seen_version": "1.1.1"}
    results = []

    def first_start(invoke, check, session):
        check("a first start makes the history database",
              wait_for(session, "return !!document.querySelector('nav');", 15) and os.path.exists(os.path.join(DATA, "history.db")))

    def window(invoke, check, session):
        win = mapped_window(session, check, "main window")
        if not win:
            return
        session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === 'History') b.click();")
        rect = wait_for(session, "const b = document.querySelector('main li button[aria-label=Play]');"
                                 " if (!b) return null; const r = b.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];", 10)
        check("the row offers Play", rect)
        length = wait_for(session, "const r = document.querySelector('main li');"
                                   " return r && r.innerText.includes('0:02') ? r.innerText : null;", 10)
        check("the row shows its recording's length before it is played", length,
              repr(session.run_sync("const r = document.querySelector('main li'); return r && r.innerText;")))
        if artifacts:
            screenshot(session, artifacts, "history-length")
        if rect:
            click_at(win, *rect)
            played = wait_for(session, "const a = document.querySelector('main li audio');"
                                       " return a && !a.paused && a.currentTime > 0 ? a.currentTime : null;", 10)
            check("one real press of Play plays the recording", played,
                  repr(session.run_sync("const a = document.querySelector('main li audio');"
                                        " return a && [a.src.slice(0, 5), a.paused, a.currentTime, a.error && a.error.code];")))
            session.run_sync("const a = document.querySelector('main li audio'); if (a) a.pause();")

        # A real "?" key opens the dialog over the page.
        click_at(win, 5, 300)
        subprocess.run(["xdotool", "key", "--window", win, "--clearmodifiers", "question"], check=False)
        panel = wait_for(session, "const d = Array.from(document.querySelectorAll('[role=dialog]'))"
                                  ".find(d => d.querySelector('h2').textContent === 'Keyboard Shortcuts'); if (!d) return null;"
                                  " const r = d.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];", 5)
        check("? opens Keyboard Shortcuts", panel)
        if not panel:
            return
        session.run_sync("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        x, y, w, h = panel
        # The padding column at the start of the panel, clear of the rounded corners.
        column = pixels(win, (x + 8, y + 16, 1, h - 32))
        off = [p[0] for p in column if p[0] != LIGHT_BACKGROUND]
        check("the dialog's panel is solid: its padding reads the background", not off, "%d of %d differ, e.g. %r" % (len(off), len(column), off[:3]))
        beside = pixels(win, (max(0, x - 12), y + h / 2, 1, 1))[0][0]
        check("the backdrop darkens the light page", max(beside) < 160, repr(beside))

    seed(base)
    results += drive(binary, first_start, prefix="murvelle-window-look.")
    recordings = os.path.join(DATA, "recordings")
    os.makedirs(recordings, exist_ok=True)
    write_tone(os.path.join(recordings, "murvelle-1.wav"))
    with sqlite3.connect(os.path.join(DATA, "history.db")) as c:
        c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, source)"
                  " VALUES ('murvelle-1.wav', 1767225600, 't', 'a dictation', 'microphone')")
    results += drive(binary, window, prefix="murvelle-window-look.")

    def dark_select(invoke, check, session):
        win = mapped_window(session, check, "dark window")
        if not win:
            return
        session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === 'API Config') b.click();")
        wait_for(session, "for (const b of document.querySelectorAll('main button'))"
                          " if (b.textContent.includes('Add LLM Configuration')) { b.click(); return true; } return false;", 10)
        rect = wait_for(session, "const s = document.querySelector('main select'); if (!s) return null;"
                                 " const r = s.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];", 10)
        check("the add form offers the provider select", rect)
        if not rect:
            return
        session.run_sync("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
        x, y, w, h = rect
        # A column between the label and the arrow, clear of the border: the box itself.
        column = pixels(win, (x + w * 0.6, y + 4, 1, h - 8))
        light = [p[0] for p in column if max(p[0]) > 128]
        check("the select's box is dark in the dark theme", not light, "%d of %d light, e.g. %r" % (len(light), len(column), light[:3]))

    seed({**base, "theme": "dark", "transcription_source": "api"})
    results += drive(binary, dark_select, prefix="murvelle-window-look.")

    def arabic(invoke, check, session):
        win = mapped_window(session, check, "Arabic window",
                            "return document.documentElement.dir === 'rtl' && !!document.querySelector('footer button[aria-haspopup]');")
        if not win:
            return
        button = session.run_sync("const r = document.querySelector('footer button[aria-haspopup]').getBoundingClientRect();"
                                  " return [r.x + r.width / 2, r.y + r.height / 2];")
        click_at(win, *button)
        menu = wait_for(session, "const m = document.querySelector('[role=listbox]'); if (!m) return null;"
                                 " const boxes = [m, ...m.querySelectorAll('*')].map(e => e.getBoundingClientRect()).filter(b => b.width > 0);"
                                 " return [Math.min(...boxes.map(b => b.left)), Math.max(...boxes.map(b => b.right)), innerWidth];", 5)
        check("a real click opens the footer's model menu inside the window", menu and menu[0] >= 0 and menu[1] <= menu[2], repr(menu))
        if artifacts:
            screenshot(session, artifacts, "ar-model-menu")
        click_at(win, *button)
        # The footer's download state in the Arabic font.
        invoke("plugin:event|emit", {"event": "model-download-progress",
                                     "payload": {"model_id": "parakeet-tdt-0.6b-v2", "downloaded": 5, "total": 10, "percentage": 50}})
        wait_for(session, "return document.querySelector('[data-testid=model-status]').textContent.includes('50');", 5)
        cut = session.run_sync(f"return (\n{INK}\n)(arguments[0]);", ["[data-testid=model-status]"])
        check("every glyph of the footer's download state shows", cut == [], repr(cut))
        # Held to their own boxes with a pixel to spare: what leaves them is not always drawn again.
        tight = session.run_sync(f"return (\n{INK}\n)(arguments[0], {{own: true, tolerance: -1}});",
                                 ["[data-testid=model-status], [data-testid=download-strip] span"])
        check("the footer's download state and strip keep their glyphs in their own lines", tight == [], repr(tight))
        strip = session.run_sync("const s = document.querySelector('[data-testid=download-strip] span'); return s && s.textContent;")
        check("the footer's download strip reads in Arabic", strip == "جارٍ التنزيل...", repr(strip))
        if artifacts:
            screenshot(session, artifacts, "ar-footer-downloading")


    seed({**base, "app_language": "ar"})
    results += drive(binary, arabic, prefix="murvelle-window-look.")

    # A real dictation in Arabic with post-processing, by second starts: the back end shows the
    # overlay window processing while the loopback provider holds the request. The overlay page
    # measures each label as it is drawn, in the window as the back end sized it.
    def arabic_overlay(invoke, check, session):
        wait_for(session, "return document.documentElement.dir === 'rtl' && !!document.querySelector('nav');", 15)
        use_provider(invoke, check, provider, "look-model", "Look")
        main_handle = session.call("GET", f"/session/{session.id}/window")
        overlay = overlay_handle(session)
        check("the overlay's page is found among the windows", overlay)
        if not overlay:
            return
        session.call("POST", f"/session/{session.id}/window", {"handle": overlay})
        session.run_sync(f"const ink = window.__ink = (\n{INK}\n); window.__labels = {{}}; const shown = arguments[0];"
                         " const measure = () => { const l = document.querySelector(shown);"
                         "   if (!l || l.textContent in window.__labels) return;"
                         "   window.__labels[l.textContent] = [l.scrollHeight, l.clientHeight, ink(shown), innerWidth, innerHeight]; };"
                         " new MutationObserver(measure).observe(document.body,"
                         "   {subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['class']});"
                         " return true;", [SHOWN_LABEL])
        mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
        try:
            subprocess.run([binary, "--toggle-post-process"], capture_output=True, timeout=120)
            check("the dictation records", wait_for(session, SHOWN_CARD, 60))
            check("the microphone plays the tones", mic.say(pcm))
            subprocess.run([binary, "--toggle-post-process"], capture_output=True, timeout=120)
            processing = "جارٍ المعالجة..."
            wait_for(session, "return arguments[0] in window.__labels;", 60, [processing])
            session.call("POST", f"/session/{session.id}/window", {"handle": main_handle})
            if artifacts:
                screenshot(session, artifacts, "ar-overlay-processing")
            # The transcribing state passes in milliseconds with this model: while the provider
            # holds the window shown at the working states' size, the page draws it once more.
            transcribing = "جارٍ التفريغ النصي..."
            invoke("plugin:event|emit", {"event": "show-overlay", "payload": "transcribing"})
            session.call("POST", f"/session/{session.id}/window", {"handle": overlay})
            wait_for(session, "return arguments[0] in window.__labels;", 15, [transcribing])
            seen = session.run_sync("return [window.__labels, document.body.innerText];")
            # The measure itself sees a cut here: the same label in a box 6 px high.
            tight = session.run_sync("const l = document.querySelector(arguments[0]); if (!l) return null;"
                                     " l.style.cssText = 'line-height: 6px; padding-block: 0';"
                                     " const cut = window.__ink(arguments[0]); l.style.cssText = ''; return cut;", [SHOWN_LABEL])
            check("a label box too short for the glyphs is seen as cutting them", tight, repr(tight))
            session.call("POST", f"/session/{session.id}/window", {"handle": main_handle})
            if artifacts:
                screenshot(session, artifacts, "ar-overlay-transcribing")
            size = (seen[0].get(processing) or [0] * 5)[3:]
            for mode, text in (("processing", processing), ("transcribing", transcribing)):
                got = seen[0].get(text)
                check(f"the overlay's {mode} label keeps its glyphs in its box",
                      got and got[0] <= got[1] and got[2] == [] and got[3:] == size and size[0] > 0, repr(seen))
        finally:
            subprocess.run([binary, "--cancel"], capture_output=True, timeout=120)
            mic.close()

    if fixtures:
        models = os.path.join(DATA, "models")
        os.makedirs(models, exist_ok=True)
        shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(models, "parakeet-tdt-0.6b-v2-int8"))
        pcm = pcm_of(os.path.join(fixtures, "hello_world_tones.wav"))
        provider = Provider()
        provider.hang = True
        seed({**base, "app_language": "ar", "selected_model": "parakeet-tdt-0.6b-v2", "transcription_source": "local",
              "post_process_enabled": True, "push_to_talk": False, "vad_enabled": False})
        try:
            results += drive(binary, arabic_overlay, prefix="murvelle-window-look.")
        finally:
            provider.close()
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
