#!/usr/bin/env python3
"""A new user's first hour in the real program (run under with_pulse.sh and with_xvfb.sh, no
tray host).

Usage: first_hour_e2e.py BINARY X11_WINDOW_TOOL ARTIFACT_DIR PC_FIXTURES
Each part starts from a fresh data folder:
- onboarding: the first screen offers only models this build runs; under "Show all" a catalogue
  GGUF model carries "Not supported by this build" and its card takes no download;
- a dictation with no model chosen (started and stopped by second starts with
  --toggle-transcription, the tones of hello_world_tones.wav in the private microphone) shows
  the one "No model chosen yet" text;
- a close request of the main window without a tray host ends the program with exit 0 and
  leaves no process of it behind;
- a settings file that cannot be written is told in the window, naming the file.
Screenshots land in ARTIFACT_DIR. Prints "N passed, N failed".
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_has, report, wait_for  # noqa: E402
from dictation_road_e2e import Microphone, pcm_of  # noqa: E402
from ui_window_e2e import screenshot, wait_for as page_wait  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
SETTINGS = os.path.join(DATA, "settings_store.json")
MARK = "Not supported by this build"
CARDS = ("return Array.from(document.querySelectorAll('main h3')).map(h => {"
         " const c = h.closest('div.rounded-xl');"
         " return {name: h.textContent, text: c.innerText, disabled: c.getAttribute('aria-disabled'),"
         " id: c.getAttribute('data-model-id')}; });")


def fresh_home():
    shutil.rmtree(DATA, ignore_errors=True)


def children(pid):
    r = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in r.stdout.split()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not read its status yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False


def main():
    binary = os.path.realpath(sys.argv[1])
    xwin = os.path.realpath(sys.argv[2])
    artifacts = os.path.realpath(sys.argv[3])
    pcm = pcm_of(os.path.join(sys.argv[4], "hello_world_tones.wav"))
    results = []

    def onboarding(invoke, check, session):
        shown = page_wait(session, "return document.body.innerText.includes('choose a transcription model');", 20)
        check("a fresh home opens on the model screen", shown)
        ok, models = invoke("get_available_models", {})
        check("the registry answers", ok, str(models)[:200])
        if not ok:
            return
        by_id = {m["id"]: m for m in models}
        first = page_wait(session, CARDS, 10) or []
        check("the first screen offers models", first, first)
        check("the first screen offers only models this build runs",
              first and all(by_id.get(c["id"], {}).get("runnable") for c in first), first)
        check("no card on the first screen is marked", all(MARK not in c["text"] for c in first), first)
        check("no Legacy badge on a model this build runs", all("Legacy" not in c["text"] for c in first), first)
        screenshot(session, artifacts, "first-hour-onboarding")

        session.run_sync("for (const b of document.querySelectorAll('button'))"
                         " if (b.textContent.startsWith('Show all')) { b.click(); break; }")
        gguf = [m for m in models if m["engine_type"] == "TranscribeCpp" and isinstance(m["source"], dict)
                and "HuggingFace" in m["source"] and not m["is_downloaded"]]
        check("the catalogue lists GGUF models, none runnable here", gguf and not any(m["runnable"] for m in gguf))
        if not gguf:
            return
        target = gguf[0]
        card = page_wait(session, "const c = document.querySelector(`[data-model-id=\"${arguments[0]}\"]`);"
                         " return c ? {text: c.innerText, disabled: c.getAttribute('aria-disabled')} : null;",
                         10, [target["id"]])
        check("a GGUF catalogue model is listed under Show all", card, target["id"])
        if not card:
            return
        check("it carries the mark", MARK in card["text"], card["text"])
        check("its download is disabled", card["disabled"] == "true", card)
        session.run_sync("document.querySelector(`[data-model-id=\"${arguments[0]}\"]`).click();", [target["id"]])
        time.sleep(1)
        ok, after = invoke("get_available_models", {})
        still = [m for m in after or [] if m["id"] == target["id"]]
        check("clicking it starts no download", ok and still and not still[0]["is_downloading"], still)
        screenshot(session, artifacts, "first-hour-show-all")

    def no_model(invoke, check, session):
        page_wait(session, "return document.body.innerText.includes('choose a transcription model');", 20)
        # A dictation before any model is chosen: one clear text, not "Model not found:".
        subprocess.run([binary, "--toggle-transcription"], capture_output=True, timeout=30)
        check("the dictation records", log_has("Recording request accepted", 20))
        mic.say(pcm)
        subprocess.run([binary, "--toggle-transcription"], capture_output=True, timeout=30)
        told = page_wait(session, "return document.body.innerText.includes('No model chosen yet');", 30)
        check("a dictation without a model says that no model is chosen", told,
              session.run_sync("return document.body.innerText;")[-300:])
        text = session.run_sync("return document.body.innerText;")
        check("it names where to choose one", "Choose a speech model under Models" in text)
        check("no empty 'Model not found' text", "Model not found:" not in text)
        check("the text is shown once", text.count("No model chosen yet") == 1, text.count("No model chosen yet"))
        screenshot(session, artifacts, "first-hour-no-model")

    fresh_home()
    results += drive(binary, onboarding)

    # Voice detection off: the tones count as speech.
    fresh_home()
    os.makedirs(DATA)
    with open(SETTINGS, "w") as f:
        json.dump({"settings": {"vad_enabled": False}}, f)
    mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    try:
        results += drive(binary, no_model)
    finally:
        mic.close()

    # No tray host here: the close request ends the program. The window of the driven run must
    # be gone first, or the close could reach it instead.
    fresh_home()
    wait_for(lambda: subprocess.run([xwin, "info", "Murvelle"], capture_output=True).returncode != 0, 20)
    log = open(os.path.join(os.environ["HOME"], "close.log"), "w")
    proc = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT)
    viewable = wait_for(lambda: "viewable" in subprocess.run([xwin, "info", "Murvelle"], capture_output=True,
                                                              text=True).stdout, 30)
    results.append(("the window shows", bool(viewable), ""))
    kids = children(proc.pid)
    subprocess.run([xwin, "close", "Murvelle"], capture_output=True)
    try:
        code = proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait()
    log.close()
    results.append(("closing the window without a tray ends the program with exit 0", code == 0, f"exit {code}"))
    left = wait_for(lambda: not any(alive(p) for p in kids), 15)
    results.append(("no process of it is left", left, str([p for p in kids if alive(p)])))

    # Settings that cannot be written: the window says so, naming the file.
    fresh_home()
    os.makedirs(DATA)
    with open(SETTINGS, "w") as f:
        json.dump({"settings": {"onboarding_completed": True}}, f)
    os.chmod(SETTINGS, 0o444)

    def unstorable(invoke, check, session):
        told = page_wait(session, "return document.body.innerText.includes('Settings cannot be saved');", 20)
        check("unstorable settings are told in the window", told, session.run_sync("return document.body.innerText;")[-300:])
        text = session.run_sync("return document.body.innerText;")
        check("the notice names the file", SETTINGS in text, text[-300:])
        ok, problem = invoke("get_settings_storage_problem", {})
        check("the back end names the file and the reason", ok and len(problem) == 2 and problem[0] == SETTINGS, problem)
        screenshot(session, artifacts, "first-hour-unstorable")

    results += drive(binary, unstorable)
    os.chmod(SETTINGS, 0o644)

    # A settings file that cannot be read (a link to itself): kept aside, and told once.
    fresh_home()
    os.makedirs(DATA)
    os.symlink(SETTINGS, SETTINGS)

    def kept_aside(invoke, check, session):
        told = page_wait(session, "return document.body.innerText.includes('Settings could not be read');", 20)
        text = session.run_sync("return document.body.innerText;")
        check("a settings file kept aside is told in the window", told, text[-300:])
        kept = [n for n in os.listdir(DATA) if n.startswith("settings_store.json.corrupt-")]
        check("the old file is kept beside the new one", len(kept) == 1 and os.path.islink(os.path.join(DATA, kept[0])), kept)
        check("the notice names where it was kept", bool(kept) and os.path.join(DATA, kept[0]) in text, text[-300:])
        ok, again = invoke("get_settings_kept_aside", {})
        check("it is told once", ok and again == [], again)
        screenshot(session, artifacts, "first-hour-kept-aside")

    results += drive(binary, kept_aside)
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
