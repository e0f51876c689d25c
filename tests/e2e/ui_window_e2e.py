#!/usr/bin/env python3
"""The real program's main window as a person meets it (run under with_xvfb.sh).

Usage: ui_window_e2e.py BINARY ARTIFACT_DIR FIXTURES
A fresh home (only the scripted Parakeet folder FIXTURES/pk_tones installed as
parakeet-tdt-0.6b-v2) opens on the model screen, and choosing that model ends the onboarding;
a completed onboarding opens the layout with exactly six sections, the version in the footer,
Ctrl+Shift+D adding Debug (stored in settings_store.json), "?" opening the shortcuts help outside
text fields, and Ctrl, Space captured as ctrl+space;
the dark theme and Arabic are started from the stored settings. Screenshots land in ARTIFACT_DIR.
A command this build does not dispatch yet prints SKIP with its name and is not counted as passed.
Ends with the line "N passed, N failed".
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402
from webdriver_check import WebDriverError  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
SETTINGS = os.path.join(DATA, "settings_store.json")
CTRL, SHIFT, ESC = "\ue009", "\ue008", "\ue00c"
NOT_DISPATCHED = ("is not available in this build", "unknown command")


def not_dispatched(value):
    return isinstance(value, str) and any(t in value for t in NOT_DISPATCHED)


def skip(name, why):
    print(f"SKIP {name}: {why}")


def wait_for(session, script, seconds=10, args=()):
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        try:
            value = session.run_sync(script, list(args))
        except WebDriverError:
            # The page is being replaced (a reload): ask the new one.
            value = None
        if value:
            return value
        time.sleep(0.1)
    return value


def keys(session, *steps):
    """steps: ("down", key) or ("up", key); one real key sequence through the driver."""
    actions = [{"type": "keyDown" if kind == "down" else "keyUp", "value": k} for kind, k in steps]
    session.call("POST", f"/session/{session.id}/actions",
                 {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    session.call("DELETE", f"/session/{session.id}/actions")


def press(session, *combo):
    keys(session, *[("down", k) for k in combo], *[("up", k) for k in reversed(combo)])


def screenshot(session, artifacts, name):
    """The private X display as a person would see it (the driver's own snapshot stalls under
    software rendering)."""
    os.makedirs(artifacts, exist_ok=True)
    session.run_sync("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800",
                    "-i", os.environ["DISPLAY"], "-frames:v", "1", os.path.join(artifacts, f"webkit-{name}.png")],
                   check=False, timeout=30)


def seed(settings):
    os.makedirs(DATA, exist_ok=True)
    with open(SETTINGS, "w") as f:
        json.dump({"settings": settings}, f)


def stored(key, seconds=5):
    deadline = time.monotonic() + seconds
    value = None
    while time.monotonic() < deadline:
        try:
            with open(SETTINGS) as f:
                value = json.load(f)["settings"]
            for part in key.split("."):
                value = value.get(part) if isinstance(value, dict) else None
        except (OSError, ValueError, KeyError):
            value = None
        if value not in (None, False, ""):
            return value
        time.sleep(0.1)
    return value


NAV = "return Array.from(document.querySelectorAll('nav button')).map(b => [b.textContent, b.getAttribute('aria-current')]);"
TEXT = "return document.body ? document.body.innerText : '';"


def main():
    binary = os.path.realpath(sys.argv[1])
    artifacts = os.path.realpath(sys.argv[2])
    fixtures = os.path.realpath(sys.argv[3])
    results = []

    def fresh(invoke, check, session):
        text = wait_for(session, "const t = document.body.innerText; return t.includes('choose a transcription model') ? t : '';", 15)
        check("a fresh home opens on the model screen", text, session.run_sync(TEXT)[:200])
        check("no sidebar before onboarding ends", not session.run_sync("return !!document.querySelector('nav');"))
        screenshot(session, artifacts, "onboarding-model")
        ok, models = invoke("get_available_models", {})
        if not ok and not_dispatched(models):
            skip("get_available_models", models)
            return
        installed = [m for m in models or [] if m.get("is_downloaded")] if ok else []
        if not installed:
            skip("choosing an installed model", f"no installed model offered ({'ok' if ok else models})")
            return
        name = installed[0]["name"]
        session.run_sync("for (const c of document.querySelectorAll('[role=button]')) "
                         "if (c.textContent.includes(arguments[0])) { c.click(); break; }", [name])
        check("choosing the installed model opens the layout", wait_for(session, "return !!document.querySelector('nav');", 20))
        check("the back end records the finished onboarding", stored("onboarding_completed") is True)

    def layout(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        nav = session.run_sync(NAV)
        check("six sections by label, General current",
              nav == [["General", "page"], ["History", None], ["Models", None], ["Advanced", None], ["Files", None], ["About", None]],
              repr(nav))
        state = session.run_sync("return [document.documentElement.dataset.platform, document.title, "
                                 "document.documentElement.lang, document.documentElement.dir, "
                                 "!!document.querySelector('nav[aria-label]')];")
        check("linux platform, title, lang, dir, named navigation", state == ["linux", "Murvelle", "en", "ltr", True], repr(state))
        footer = wait_for(session, "const f = document.querySelector('footer'); return f && f.innerText.includes('v1.1.1') ? f.innerText : '';")
        check("the footer names v1.1.1", footer, session.run_sync("const f = document.querySelector('footer'); return f && f.innerText;"))
        screenshot(session, artifacts, "layout-general")

        session.run_sync("document.body.focus();")
        press(session, CTRL, SHIFT, "D")
        got = wait_for(session, "const n = Array.from(document.querySelectorAll('nav button')).map(b => b.textContent);"
                                " return n.indexOf('Debug') === n.length - 2 ? n : null;")
        check("Ctrl+Shift+D adds Debug before About", got, repr(session.run_sync(NAV)))
        check("settings_store.json stores debug_mode true", stored("debug_mode") is True, repr(stored("debug_mode", 0)))

        session.run_sync("const i = document.createElement('input'); i.id = 'probe'; document.body.appendChild(i); i.focus();")
        press(session, "?")
        typed = session.run_sync("return [document.getElementById('probe').value, !!document.querySelector('[role=dialog]')];")
        check("'?' in a text field types it", typed == ["?", False], repr(typed))
        session.run_sync("const i = document.getElementById('probe'); i.blur(); i.remove();")
        press(session, "?")
        dialog = wait_for(session, "const d = document.querySelector('[role=dialog]'); return d ? d.innerText : '';", 5)
        check("'?' opens Keyboard Shortcuts", dialog and "Keyboard Shortcuts" in dialog, repr(dialog))
        screenshot(session, artifacts, "shortcuts-help")
        press(session, ESC)
        check("Escape closes it", wait_for(session, "return !document.querySelector('[role=dialog]');", 5))

        ok, value = invoke("change_binding", {"id": "transcribe", "binding": "alt+k"})
        if not ok and not_dispatched(value):
            skip("change_binding", value)
        else:
            # Reloaded after the script has answered, so the answer is not lost with the page.
            session.run_sync("setTimeout(() => location.reload(), 0); return true;")
            wait_for(session, "return !!document.querySelector('nav');", 15)
            # The row shows its box once the settings are loaded.
            wait_for(session, "for (const b of document.querySelectorAll('main button')) "
                              "if ((b.getAttribute('aria-label') || '').startsWith('Transcribe Shortcut: Alt + K')) { b.click(); return true; }"
                              " return false;", 10)
            check("clicking the shortcut opens the capture box",
                  wait_for(session, "return !!document.querySelector('[data-capture]');", 5))
            keys(session, ("down", CTRL), ("down", " "), ("up", " "), ("up", CTRL))
            binding = None
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and binding != "ctrl+space":
                ok, record = invoke("get_app_settings", {})
                binding = ((record or {}).get("bindings") or {}).get("transcribe", {}).get("current_binding") if ok else record
                time.sleep(0.1)
            check("Ctrl, Space captured and stored as ctrl+space", binding == "ctrl+space", repr(binding))

        ok, value = invoke("plugin:event|emit", {"event": "paste-error", "payload": None})
        if not ok and (not_dispatched(value) or "not allowed" in str(value)):
            skip("plugin:event|emit (toasts)", value)
            skip("plugin:event|emit (overlay states played in the automation window)", value)
        else:
            toast = wait_for(session, "return document.body.innerText.includes('Failed to Paste Text');", 5)
            check("a paste-error event shows its toast", toast)
            screenshot(session, artifacts, "toasts")

    def themed(name, expect_dir, background):
        def body(invoke, check, session):
            wait_for(session, "return !!document.querySelector('nav');", 15)
            got = wait_for(session, "const r = document.documentElement; const bg = getComputedStyle(document.documentElement).backgroundColor;"
                                    " return r.dir === arguments[0] && bg === arguments[1] ? [r.dir, bg] : null;",
                           10, [expect_dir, background])
            check(f"{name}: direction and background from the stored settings", got,
                  repr(session.run_sync("return [document.documentElement.dir, getComputedStyle(document.documentElement).backgroundColor,"
                                        " document.documentElement.getAttribute('data-theme')];")))
            screenshot(session, artifacts, name)
        return body

    # The page's own recorder: the key listener sees only the X server, not the driver's key events.
    # A store written by this version has seen its own release notes.
    base = {"onboarding_completed": True, "transcription_source": "local", "post_process_enabled": False, "debug_mode": False,
            "keyboard_implementation": "shell_shortcuts", "whats_new_last_seen_version": "1.1.1"}
    # No settings yet, only a model the onboarding can offer as installed and load.
    os.makedirs(os.path.join(DATA, "models"), exist_ok=True)
    shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(DATA, "models", "parakeet-tdt-0.6b-v2-int8"))
    results += drive(binary, fresh, prefix="murvelle-ui-e2e.")
    seed(base)
    results += drive(binary, layout, prefix="murvelle-ui-e2e.")
    seed({**base, "theme": "dark"})
    results += drive(binary, themed("layout-dark", "ltr", "rgb(44, 43, 41)"), prefix="murvelle-ui-e2e.")
    seed({**base, "theme": "light", "app_language": "ar"})
    results += drive(binary, themed("layout-ar", "rtl", "rgb(251, 251, 251)"), prefix="murvelle-ui-e2e.")
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
