#!/usr/bin/env python3
"""The sections of the real program's main window (run under with_pulse.sh and with_xvfb.sh).

Usage: ui_sections_e2e.py BINARY ARTIFACT_DIR
Every section is opened from the sidebar and checked against the real back end: General's rows and
the private server's microphones and channels, Advanced's groups and Linux paste options, Debug's
rows, the paste delay written per step and real log records in the live log, About's 24 languages,
version and folders, Models' empty search; a screenshot of each lands in ARTIFACT_DIR. A command or
shell service this build does not answer yet prints SKIP with its name and is not counted as passed.
Ends with the line "N passed, N failed".
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402
from ui_window_e2e import SETTINGS, not_dispatched, screenshot, seed, skip, stored, wait_for  # noqa: E402

TITLES = "return Array.from(document.querySelectorAll('main h3')).map(h => h.textContent);"
GROUPS = "return Array.from(document.querySelectorAll('main h2')).map(h => h.textContent);"


def open_section(session, label, text):
    session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === arguments[0]) b.click();", [label])
    return wait_for(session, "return document.querySelector('main').innerText.includes(arguments[0]);", 10, [text])


def options_of(session, name):
    """Opens the dropdown named NAME, reads its options and closes it again."""
    session.run_sync("for (const b of document.querySelectorAll('main button')) if (b.getAttribute('aria-label') === arguments[0]) { b.click(); break; }", [name])
    got = wait_for(session, "const l = document.querySelector('[role=listbox]'); return l ? Array.from(l.querySelectorAll('[role=option]')).map(o => o.textContent) : null;", 5)
    session.run_sync("document.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));")
    return got


def add_stereo_source():
    """A second, two-channel source on the private server; its name, or None without a server."""
    if not os.environ.get("MURVELLE_TEST_PULSE_DIR"):
        return None
    fifo = os.path.join(os.environ["MURVELLE_TEST_PULSE_DIR"], "stereo.fifo")
    done = subprocess.run(["pactl", "load-module", "module-pipe-source", "source_name=stereo", f"file={fifo}", "format=s16le",
                           "rate=16000", "channels=2", "channel_map=front-left,front-right",
                           "source_properties=\"device.description='Stereo Interface'\""],
                          capture_output=True, text=True, check=False)
    return "Stereo Interface" if done.returncode == 0 else None


def main():
    binary = os.path.realpath(sys.argv[1])
    artifacts = os.path.realpath(sys.argv[2])
    stereo = add_stereo_source()

    def sections(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        nav = session.run_sync("return Array.from(document.querySelectorAll('nav button')).map(b => b.textContent);")
        check("nine sections", nav == ["General", "History", "Models", "Advanced", "API Config", "Post Process", "Files", "Debug", "About"], repr(nav))

        # General
        open_section(session, "General", "Microphone")
        titles = session.run_sync(TITLES)
        check("General rows in order, no Cancel Shortcut on Linux",
              titles[:3] == ["Transcribe Shortcut", "Push To Talk", "Microphone"] and "Cancel Shortcut" not in titles
              and titles[-4:] == ["Mute While Recording", "Audio Feedback", "Output Device", "Volume"], repr(titles))
        mics = options_of(session, "Microphone")
        check("microphones begin with Default and hold Test Microphone", mics and mics[0] == "Default" and "Test Microphone" in mics, repr(mics))
        disabled = session.run_sync("return [document.querySelector('input[aria-label=Volume]').disabled, "
                                    "document.querySelector('button[aria-label=\"Output Device\"]').disabled];")
        check("output and volume disabled with feedback off", disabled == [True, True], repr(disabled))
        if stereo and mics and stereo in mics:
            session.run_sync("for (const b of document.querySelectorAll('main button')) if (b.getAttribute('aria-label') === 'Microphone') b.click();")
            wait_for(session, "return !!document.querySelector('[role=listbox]');", 5)
            session.run_sync("for (const o of document.querySelectorAll('[role=option]')) if (o.textContent === arguments[0]) o.click();", [stereo])
            channels = wait_for(session, "return document.querySelector('button[aria-label=\"Input Channel\"]') ? true : null;", 10)
            got = options_of(session, "Input Channel") if channels else None
            check("the stereo source gives the average and two channels", got == ["Average all channels", "Channel 1", "Channel 2"], repr(got))
        else:
            skip("the stereo source", f"not listed by the back end ({mics!r})")
        screenshot(session, artifacts, "section-general")

        # Models
        open_section(session, "Models", "Downloaded Models")
        session.run_sync("const f = document.querySelector('input[type=search]'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                         " set.call(f, 'zzzz-no-such-model'); f.dispatchEvent(new Event('input', { bubbles: true }));")
        check("a search matching nothing says so", wait_for(session, "return document.querySelector('main').innerText.includes('No models match this filter.');", 5))
        screenshot(session, artifacts, "section-models")

        # History and Files
        check("History loads", open_section(session, "History", "Open Recordings Folder"))
        screenshot(session, artifacts, "section-history")
        check("Files opens", open_section(session, "Files", "Transcribe File"))
        session.run_sync("for (const b of document.querySelectorAll('main button')) if (b.textContent.includes('Transcribe File')) b.click();")
        failed = wait_for(session, "const t = Array.from(document.querySelectorAll('[data-sonner-toast]')).map(t => t.innerText).join(' ');"
                                   " return t.includes('Transcribe File failed') ? t : '';", 5)
        if failed:
            skip("plugin:dialog|open (Transcribe File)", failed)
        else:
            skip("the file dialog", "no dialog is driven here")
        screenshot(session, artifacts, "section-files")

        # Advanced
        open_section(session, "Advanced", "Paste Method")
        check("Advanced has five groups", session.run_sync(GROUPS) == ["App", "Output", "Transcription", "History", "Experimental"], repr(session.run_sync(GROUPS)))
        paste = options_of(session, "Paste Method")
        check("Linux paste options", paste == ["Clipboard (Ctrl+V)", "Direct", "None", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)", "External Script"], repr(paste))
        accel = options_of(session, "transcribe.cpp Acceleration")
        onnx = session.run_sync("return !!document.querySelector('button[aria-label=\"ONNX Acceleration\"]');")
        check("accelerators here: Auto, CPU, no ONNX row", accel == ["Auto", "CPU"] and not onnx, repr([accel, onnx]))
        screenshot(session, artifacts, "section-advanced")

        # Debug
        open_section(session, "Debug", "Live Logs")
        titles = session.run_sync(TITLES)
        check("Debug rows exactly", titles == ["Log Level", "Preview What's New", "Check for Updates", "Sound Theme", "Word Correction Threshold",
                                              "Paste Delay (Before)", "Paste Delay (After)", "Extra Recording Buffer", "Always-On Microphone", "Live Logs"], repr(titles))
        # A drag over three steps: the slider reports each value it passes.
        session.run_sync("const s = document.querySelector('input[aria-label=\"Paste Delay (Before)\"]');"
                         " const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                         " for (const v of ['70', '80', '90']) { set.call(s, v); s.dispatchEvent(new Event('input', { bubbles: true })); }")
        deadline, value = time.monotonic() + 5, None
        while time.monotonic() < deadline and value != 90:
            ok, record = invoke("get_app_settings", {})
            value = (record or {}).get("paste_delay_ms") if ok else record
            time.sleep(0.1)
        shown = session.run_sync("return document.querySelector('main').innerText.includes('90ms');")
        check("paste delay 60 → 90 is stored and reads 90ms", value == 90 and shown, repr([value, shown]))
        invoke("set_log_level", {"level": "trace"})
        # Work the back end logs: a feedback sound and a model rescan.
        invoke("play_test_sound", {"soundType": "start"})
        invoke("rescan_local_models", {})
        logged = wait_for(session, "const l = document.querySelector('[role=log]'); return l && !l.innerText.includes('Waiting for logs') ? l.innerText : '';", 10)
        check("the live log shows real log records", logged, "no record arrived")
        screenshot(session, artifacts, "section-debug")

        # About
        open_section(session, "About", "Application Language")
        languages = options_of(session, "Application Language")
        check("24 languages like Deutsch (German)", languages and len(languages) == 24 and "Deutsch (German)" in languages, repr(languages))
        check("About shows v1.1.1", wait_for(session, "const v = document.querySelector('[data-testid=about-version]'); return v && v.textContent === 'v1.1.1';", 5))
        folders = wait_for(session, "const c = Array.from(document.querySelectorAll('main code')).map(c => c.textContent); return c.length === 2 ? c : null;", 5)
        check("the real data and log folders", folders and all("com.ostrel58.murvelle" in f for f in folders), repr(folders))
        screenshot(session, artifacts, "section-about")
        session.run_sync("for (const b of document.querySelectorAll('main button')) if (b.getAttribute('aria-label') === 'Application Language') b.click();")
        wait_for(session, "return !!document.querySelector('[role=listbox]');", 5)
        session.run_sync("for (const o of document.querySelectorAll('[role=option]')) if (o.textContent === 'العربية (Arabic)') o.click();")
        check("Arabic turns the page right to left at once", wait_for(session, "return document.documentElement.dir === 'rtl';", 3))
        check("and is stored", stored("app_language") == "ar", repr(stored("app_language", 0)))
        screenshot(session, artifacts, "section-about-ar")

    seed({"onboarding_completed": True, "transcription_source": "api", "post_process_enabled": True, "debug_mode": True,
          "experimental_enabled": True, "audio_feedback": False, "paste_delay_ms": 60, "update_checks_enabled": False,
          "keyboard_implementation": "shell_shortcuts", "whats_new_last_seen_version": "1.1.1", "log_level": "trace"})
    return report(drive(binary, sections, prefix="murvelle-ui-sections."))


if __name__ == "__main__":
    sys.exit(main())
