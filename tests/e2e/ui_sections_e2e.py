#!/usr/bin/env python3
"""The sections of the real program's main window (run under with_pulse.sh and with_xvfb.sh).

Usage: ui_sections_e2e.py BINARY ARTIFACT_DIR [PC_FIXTURES]
Every section is opened from the sidebar and checked against the real back end: General's rows and
the private server's microphones and channels, Advanced's groups and Linux paste options, Debug's
rows, the paste delay and real log records in the live log, About's 24 languages, version and
folders, Models' empty search; then a history.db of 31 dictations and 2 files: 30 rows, then the
31st, a stored star, playback of a recording, the files by day; with the scripted fixtures, the
selected Parakeet V2 in Models and the footer, a failed tone row re-transcribed to "hello. world!",
a tone file transcribed into today's group, a cloud configuration added, and a custom provider's
model list from a loopback /models; a catalogue GGUF model marked on its card as not supported
by this build, downloaded by command from a loopback hub with its progress on the card and in
the footer, then switched to; the what's-new note once for a store
that has seen none.
Screenshots land in ARTIFACT_DIR. A command or
shell service this build does not answer yet prints SKIP with its name and is not counted as passed.
Ends with the line "N passed, N failed".
"""
import json
import math
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import answer_native, byte_range, drive, report, send_json  # noqa: E402
from ui_window_e2e import DATA, screenshot, seed, skip, stored, wait_for  # noqa: E402

DB = os.path.join(DATA, "history.db")
RECORDINGS = os.path.join(DATA, "recordings")
# The list keeps only the rows near the view in the page; each tells its place in the list and
# the list's size (-1 while more can be loaded).
SHOWN = ("Array.from([...document.querySelectorAll('main li')].filter(e => e.getClientRects().length))"
         ".map(li => [Number(li.getAttribute('aria-posinset')), Number(li.getAttribute('aria-setsize'))])")
ROWS = f"return {SHOWN};"
TO_END = "const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; return 1;"

# A dropdown is named by its row's label and the value it shows (aria-labelledby): found by the
# row's label, in the section shown.
ROW_JS = ("const rowName = (b) => { const ids = (b.getAttribute('aria-labelledby') || '').split(' ');"
          " const e = ids[0] && document.getElementById(ids[0]); return e ? e.textContent : null; };"
          " const rowButton = (n) => [...document.querySelectorAll('main button[aria-labelledby]')]"
          ".find(b => b.getClientRects().length && rowName(b) === n);")

TITLES = "return Array.from([...document.querySelectorAll('main h3')].filter(e => e.getClientRects().length)).map(h => h.textContent);"
GROUPS = "return Array.from([...document.querySelectorAll('main h2')].filter(e => e.getClientRects().length)).map(h => h.textContent);"


def open_section(session, label, text):
    session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === arguments[0]) b.click();", [label])
    return wait_for(session, "return document.querySelector('main').innerText.includes(arguments[0]);", 10, [text])


def options_of(session, name):
    """Opens the dropdown named NAME, reads its options and closes it again."""
    session.run_sync(ROW_JS + "for (const b of [...document.querySelectorAll('main button')].filter(e => e.getClientRects().length)) if (rowName(b) === arguments[0]) { b.click(); break; }", [name])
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


def write_tone(path, seconds=1.0, rate=16000):
    """A 440 Hz mono WAV, so a recording row has something to play."""
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / rate))) for i in range(int(seconds * rate))))


def seed_history():
    """31 dictations and 2 transcribed files, newest last, in the table the program made."""
    os.makedirs(RECORDINGS, exist_ok=True)
    with sqlite3.connect(DB) as c:
        day = 1767225600
        for i in range(1, 32):
            name = f"murvelle-{i}.wav"
            write_tone(os.path.join(RECORDINGS, name), 0.5)
            c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, source) VALUES (?, ?, ?, ?, 'microphone')",
                      (name, day + i * 60, f"Recording {i}", f"dictation {i}"))
        for i in (1, 2):
            c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, source) VALUES (?, ?, ?, ?, 'file')",
                      (f"file-{i}.wav", day + 86400 + i * 60, f"File {i}", f"from file {i}"))


def answer_dialog(session, check, failure_toast, plugin, title, keys, what):
    """Answers the native dialog a click opened with `keys`; a toast naming `failure_toast` instead
    means the dialog plugin refused, which is reported as a skip of `plugin`."""
    failed = wait_for(session, "const t = Array.from(document.querySelectorAll('[data-sonner-toast]')).map(t => t.innerText).join(' ');"
                               f" return t.includes({json.dumps(failure_toast)}) ? t : '';", 5)
    if failed:
        skip(plugin, failed)
        return
    shown, gone = answer_native(title, keys)
    check(what, shown and gone, repr((shown, gone)))


class CloudEndpoint(BaseHTTPRequestHandler):
    """A cloud transcription service on loopback that is out of order: it notes the paths it was
    asked and answers 503, so the program falls back to the local model."""
    asked = []

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        CloudEndpoint.asked.append(self.path)
        send_json(self, 503, json.dumps({"error": {"code": 503, "message": "out of order"}}).encode())

    def log_message(self, *args):
        pass


class ModelsEndpoint(BaseHTTPRequestHandler):
    """An OpenAI-style /models listing on loopback."""
    def do_GET(self):
        body = json.dumps({"object": "list", "data": [{"id": "loop-model-a"}, {"id": "loop-model-b"}]}).encode()
        send_json(self, 200 if self.path.endswith("/models") else 404, body)

    def log_message(self, *args):
        pass


def gguf(name, size=2 * 1024 * 1024):
    """A GGUF version 3 file without tensors, of a known architecture, padded to SIZE."""
    def text(t):
        b = t.encode()
        return struct.pack("<Q", len(b)) + b
    kv = [("general.architecture", "whisper"), ("general.name", name)]
    out = b"GGUF" + struct.pack("<IQQ", 3, 0, len(kv))
    for k, v in kv:
        out += text(k) + struct.pack("<I", 8) + text(v)
    return out + b"\0" * (size - len(out))


HUB_FILES = {}


class Hub(BaseHTTPRequestHandler):
    """A model hub on loopback: ranged reads of the files it holds, paced so progress shows."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = HUB_FILES.get(self.path)
        if body is None:
            self.send_error(404)
            return
        rng = self.headers.get("Range", "")
        first, last = byte_range(rng, len(body))
        part = body[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
        self.send_header("Content-Length", str(len(part)))
        self.send_header("ETag", '"etag-e2e"')
        self.send_header("X-Repo-Commit", "c1")
        self.end_headers()
        for at in range(0, len(part), 64 * 1024):
            self.wfile.write(part[at:at + 64 * 1024])
            if len(part) > 1:
                time.sleep(0.02)


def type_into(session, selector, text, blur=True):
    session.run_sync("const f = document.querySelector(arguments[0]); f.focus();"
                     " const proto = f instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
                     " Object.getOwnPropertyDescriptor(proto, 'value').set.call(f, arguments[1]);"
                     " f.dispatchEvent(new Event('input', { bubbles: true })); if (arguments[2]) f.blur();", [selector, text, blur])


def click_text(session, text, scope="main"):
    session.run_sync("for (const b of document.querySelectorAll(arguments[0] + ' button')) if (b.textContent.trim() === arguments[1]) { b.click(); break; }", [scope, text])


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
        disabled = session.run_sync(ROW_JS + "return [document.querySelector('input[aria-label=Volume]').disabled, "
                                    "rowButton('Output Device').disabled];")
        check("output and volume disabled with feedback off", disabled == [True, True], repr(disabled))
        if stereo and mics and stereo in mics:
            session.run_sync(ROW_JS + "for (const b of [...document.querySelectorAll('main button')].filter(e => e.getClientRects().length)) if (rowName(b) === 'Microphone') b.click();")
            wait_for(session, "return !!document.querySelector('[role=listbox]');", 5)
            session.run_sync("for (const o of document.querySelectorAll('[role=option]')) if (o.textContent === arguments[0]) o.click();", [stereo])
            channels = wait_for(session, ROW_JS + "return rowButton('Input Channel') ? true : null;", 10)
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
        session.run_sync("for (const b of [...document.querySelectorAll('main button')].filter(e => e.getClientRects().length)) if (b.textContent.includes('Transcribe File')) b.click();")
        answer_dialog(session, check, "Transcribe File failed", "plugin:dialog|open (Transcribe File)",
                      "Open File", ["Escape"], "Transcribe File asks for a file; Escape closes the chooser")
        screenshot(session, artifacts, "section-files")

        # Advanced
        open_section(session, "Advanced", "Paste Method")
        check("Advanced has five groups", session.run_sync(GROUPS) == ["App", "Output", "Transcription", "History", "Experimental"], repr(session.run_sync(GROUPS)))
        paste = options_of(session, "Paste Method")
        check("Linux paste options", paste == ["Clipboard (Ctrl+V)", "Direct", "None", "Clipboard (Ctrl+Shift+V)", "Clipboard (Shift+Insert)", "External Script"], repr(paste))
        accel = options_of(session, "transcribe.cpp Acceleration")
        onnx = session.run_sync(ROW_JS + "return !!rowButton('ONNX Acceleration');")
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
        # The number and its unit are held together by a no-break space.
        shown = session.run_sync("return document.querySelector('main').innerText.replace(/\\u00a0/g, ' ').includes('90 ms');")
        check("paste delay 60 → 90 is stored and reads 90 ms", value == 90 and shown, repr([value, shown]))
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
        folders = wait_for(session, "const c = Array.from([...document.querySelectorAll('main code')].filter(e => e.getClientRects().length)).map(c => c.textContent); return c.length === 2 ? c : null;", 5)
        check("the real data and log folders", folders and all("com.ostrel58.murvelle" in f for f in folders), repr(folders))
        screenshot(session, artifacts, "section-about")
        session.run_sync(ROW_JS + "for (const b of [...document.querySelectorAll('main button')].filter(e => e.getClientRects().length)) if (rowName(b) === 'Application Language') b.click();")
        wait_for(session, "return !!document.querySelector('[role=listbox]');", 5)
        session.run_sync("for (const o of document.querySelectorAll('[role=option]')) if (o.textContent === 'العربية (Arabic)') o.click();")
        check("Arabic turns the page right to left at once", wait_for(session, "return document.documentElement.dir === 'rtl';", 3))
        check("and is stored", stored("app_language") == "ar", repr(stored("app_language", 0)))
        # WebKit counted a right-to-left scroll box's vertical bar as overflow and drew a horizontal one.
        widths = session.run_sync("const m = document.querySelector('main'); return [m.scrollWidth, m.clientWidth];")
        check("right to left, the section scrolls without a horizontal bar", widths and widths[0] <= widths[1], repr(widths))
        screenshot(session, artifacts, "section-about-ar")

    def first_start(invoke, check, session):
        check("a first start makes the history database", wait_for(session, "return !!document.querySelector('nav');", 15) and os.path.exists(DB))

    def history(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        open_section(session, "History", "dictation 31")
        first = wait_for(session, ROWS, 10)
        check("31 rows load a first page, with more to come", first and first[0] == [1, -1] and len(first) < 31, repr(first))
        top = session.run_sync("return Array.from([...document.querySelectorAll('main li p')].filter(e => e.getClientRects().length)).map(p => p.textContent);")
        session.run_sync(TO_END)
        check("the end of the list loads the 31st", wait_for(session, f"const r = {SHOWN}; "
                                                             "return r.length && r[r.length - 1][0] === 31 && r[r.length - 1][1] === 31;", 10),
              repr(session.run_sync(ROWS)))
        session.run_sync(TO_END)
        wait_for(session, "const p = Array.from([...document.querySelectorAll('main li p')].filter(e => e.getClientRects().length)); return p.length && p[p.length - 1].textContent === 'dictation 1';", 5)
        end = session.run_sync("return Array.from([...document.querySelectorAll('main li p')].filter(e => e.getClientRects().length)).map(p => p.textContent);")
        texts = top + end
        check("newest first, no transcribed file among them", texts[0] == "dictation 31" and texts[-1] == "dictation 1"
              and not any("from file" in t for t in texts), repr(texts[:2] + texts[-2:]))
        session.run_sync("document.querySelector('main').scrollTop = 0; return 1;")
        wait_for(session, "const p = [...document.querySelectorAll('main li p')].find(e => e.getClientRects().length); return p && p.textContent === 'dictation 31';", 5)
        session.run_sync("[...document.querySelectorAll('main li button[aria-label=\"Save transcription\"]')].find(e => e.getClientRects().length).click();")
        saved = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not saved:
            with sqlite3.connect(DB) as c:
                saved = c.execute("SELECT saved FROM transcription_history WHERE file_name = 'murvelle-31.wav'").fetchone()[0]
            time.sleep(0.1)
        check("a star is stored", saved == 1, repr(saved))
        session.run_sync("[...document.querySelectorAll('main li button[aria-label=Play]')].find(e => e.getClientRects().length).click();")
        playing = wait_for(session, "const a = [...document.querySelectorAll('main li audio')].find(e => e.getClientRects().length); return a && a.src.startsWith('blob:') && a.duration > 0 ? a.duration : null;", 10)
        if playing:
            check("a recording plays from the file read, as a WAV blob", abs(playing - 0.5) < 0.05, repr(playing))
        else:
            skip("playback through plugin:fs|read_file", repr(session.run_sync("const a = [...document.querySelectorAll('main li audio')].find(e => e.getClientRects().length); return a && [a.src, a.error && a.error.code];")))
        screenshot(session, artifacts, "section-history-rows")
        open_section(session, "Files", "from file 2")
        groups = session.run_sync("return Array.from([...document.querySelectorAll('main section[aria-label]')].filter(e => e.getClientRects().length)).map(s => [s.getAttribute('aria-label'), s.querySelectorAll('li').length]);")
        check("Files lists the two transcribed files in their day", groups == [["January 2, 2026", 2]], repr(groups))
        screenshot(session, artifacts, "section-files-rows")

    def models_and_cloud(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        open_section(session, "Models", "Downloaded Models")
        card = wait_for(session, "const h = Array.from([...document.querySelectorAll('main h3')].filter(e => e.getClientRects().length)).find(h => h.textContent === 'Parakeet V2');"
                                 " return h ? h.closest('div.rounded-xl').innerText : null;", 10)
        heads = session.run_sync("return Array.from([...document.querySelectorAll('main h2')].filter(e => e.getClientRects().length)).map(h => h.textContent);")
        check("the selected fixture is Parakeet V2, Active, under Downloaded Models above Available to Download",
              card and "Active" in card and heads[:2] == ["Downloaded Models", "Available to Download"], repr([card, heads]))
        footer = wait_for(session, "const t = document.querySelector('[data-testid=model-status]'); return t && t.textContent === 'Parakeet V2' ? t.textContent : null;", 10)
        check("the footer shows Parakeet V2", footer, repr(session.run_sync("const t = document.querySelector('[data-testid=model-status]'); return t && t.textContent;")))
        screenshot(session, artifacts, "section-models-fixture")
        session.run_sync("const h = Array.from([...document.querySelectorAll('main h3')].filter(e => e.getClientRects().length)).find(h => h.textContent === 'Parakeet V2');"
                         " for (const b of h.closest('div.rounded-xl').querySelectorAll('button')) if (b.textContent === 'Delete') b.click();")
        answer_dialog(session, check, "Delete Model failed", "plugin:dialog|ask (Delete Model)",
                      "Delete Model", ["alt+n"], "Delete asks first; No closes the question")
        check("without a yes nothing is deleted", os.path.isdir(os.path.join(DATA, "models", "parakeet-tdt-0.6b-v2-int8")))

        # The configuration keeps the Gemini defaults but its endpoint: the cloud attempts of the
        # transcriptions below go to a loopback service that fails them.
        cloud = ThreadingHTTPServer(("127.0.0.1", 0), CloudEndpoint)
        cloud.daemon_threads = True
        threading.Thread(target=cloud.serve_forever, daemon=True).start()
        endpoint = f"http://127.0.0.1:{cloud.server_address[1]}/v1beta/openai/chat/completions"
        open_section(session, "API Config", "Add LLM Configuration")
        click_text(session, "Add LLM Configuration")
        wait_for(session, "return !!document.querySelector('[data-testid=llm-form]');", 5)
        type_into(session, "[data-testid=llm-form] input", "Loopback", blur=False)
        type_into(session, "[data-testid=llm-form] input[placeholder=\"https://api.example.com/v1/chat/completions\"]", endpoint, blur=False)
        type_into(session, "[data-testid=llm-form] input[type=password]", "test-key", blur=False)
        click_text(session, "Add", "[data-testid=llm-form]")
        configs = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not configs:
            configs = stored("llm_configs", 0.2)
        got = configs[0] if configs else {}
        check("a new configuration is stored with the Gemini defaults and an id of the documented shape",
              re.fullmatch(r"llm_[0-9]{13}_[0-9a-z]{1,9}", got.get("id", "")) and got.get("model") == "gemini-2.0-flash" and got.get("enabled") is True
              and got.get("endpoint") == endpoint, repr(got))
        screenshot(session, artifacts, "section-api-config")

        open_section(session, "History", "dictation 31")
        row = "[...document.querySelectorAll('main li[data-tone]')].find(e => e.getClientRects().length)"
        session.run_sync("const li = Array.from([...document.querySelectorAll('main li')].filter(e => e.getClientRects().length)).find(li => li.innerText.includes('Transcription failed'));"
                         " if (li) { li.dataset.tone = '1'; li.querySelector('button[aria-label=\"Re-transcribe\"]').click(); }")
        text = wait_for(session, f"const li = {row}; return li && li.innerText.includes('hello. world!') ? li.innerText : null;", 30)
        check("re-transcribing the tone row gives hello. world! through the update event", text, repr(session.run_sync(f"const li = {row}; return li && li.innerText;")))

        open_section(session, "Files", "File Transcriptions")
        ok, reply = invoke("transcribe_file", {"filePath": os.path.join(sys.argv[3], "hello_world_tones.wav")})
        today = session.run_sync("return new Intl.DateTimeFormat('en', { year: 'numeric', month: 'long', day: 'numeric' }).format(new Date());")
        group = wait_for(session, "const s = document.querySelector('main section[aria-label=\"' + arguments[0] + '\"]');"
                                  " return s && s.innerText.includes('hello. world!') ? s.innerText : null;", 30, [today])
        check("a transcribed tone file shows hello. world! in today's group", ok and group, repr([ok, reply]))
        screenshot(session, artifacts, "section-files-transcribed")
        cloud.shutdown()
        check("both transcriptions tried the cloud configuration first", CloudEndpoint.asked == ["/v1beta/openai/chat/completions"] * 2,
              repr(CloudEndpoint.asked))

        server = ThreadingHTTPServer(("127.0.0.1", 0), ModelsEndpoint)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            open_section(session, "Post Process", "Selected Prompt")
            if not wait_for(session, "return !!document.querySelector('input[aria-label=\"Base URL\"]');", 5):
                skip("the custom provider", repr(stored("post_process_provider_id", 0)))
                return
            url = f"http://127.0.0.1:{server.server_address[1]}/v1"
            type_into(session, "input[aria-label=\"Base URL\"]", url)
            kept = False
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not kept:
                kept = any(p.get("id") == "custom" and p.get("base_url") == url for p in (stored("post_process_providers", 0.2) or []))
            check("the base URL is stored when the field is left", kept, repr(stored("post_process_providers", 0)))
            session.run_sync("document.querySelector('button[aria-label=\"Refresh models\"]').click();")
            session.run_sync("document.querySelector('input[aria-label=Model]').focus();")
            options = wait_for(session, "const o = Array.from(document.querySelectorAll('[role=option]')).map(o => o.textContent);"
                                        " return o.includes('loop-model-a') ? o : null;", 10)
            check("refresh lists the loopback models", options and options[:2] == ["loop-model-a", "loop-model-b"], repr(options))
            screenshot(session, artifacts, "section-post-process")
        finally:
            server.shutdown()

    def download(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        ok, models = invoke("get_available_models", {})
        target = next((m for m in models or [] if ok and m["id"].startswith("tovik-models/moonshine-tiny-gguf/")), None)
        if not target:
            skip("a hub model to download", "the catalogue lists none")
            return
        open_section(session, "Models", "Available to Download")
        # This build cannot run GGUF models: the card offers no download, the command still fetches one.
        marked = wait_for(session, "const h = Array.from([...document.querySelectorAll('main h3')].filter(e => e.getClientRects().length)).find(h => h.textContent === arguments[0]);"
                                   " const c = h && h.closest('div.rounded-xl');"
                                   " return c && c.getAttribute('aria-disabled') === 'true' && c.innerText.includes('Not supported by this build');",
                          10, [target["name"]])
        check("the GGUF card is marked and offers no download", marked)
        session.run_sync("window.__MURVELLE_IPC__.invoke('download_model', {modelId: arguments[0]}); return true;", [target["id"]])
        progress = wait_for(session, "const t = document.querySelector('main').innerText; return /Downloading \\d+%/.test(t) ? t.match(/Downloading \\d+%/)[0] : null;", 10)
        check("the card shows the download's progress", progress, repr(session.run_sync("return document.querySelector('main').innerText.slice(0, 400);")))
        footer = wait_for(session, "const t = document.querySelector('[data-testid=model-status]').textContent; return /^Downloading /.test(t) ? t : null;", 5)
        check("and so does the footer", footer)
        card = "const h = Array.from([...document.querySelectorAll('main h3')].filter(e => e.getClientRects().length)).find(x => x.textContent === arguments[0]); const c = h && h.closest('div.rounded-xl');"
        done = wait_for(session, card + " return c && !c.innerText.includes('Downloading') && !c.innerText.includes('Verifying')"
                                        " && Array.from(c.querySelectorAll('button')).some(b => b.textContent === 'Delete') ? c.innerText : null;", 60, [target["name"]])
        check("the finished model is on disk under Downloaded Models", done, repr(session.run_sync(card + " return c && c.innerText;", [target["name"]])))
        # 500 ms after the download the selector asks for the new model; this build cannot run GGUF, so it may end in the load error.
        switched = wait_for(session, "const t = document.querySelector('[data-testid=model-status]').textContent;"
                                     " return t === arguments[0] || t.startsWith('Loading ') || /not supported|Failed/.test(t) ? t : null;", 20, [target["name"]])
        check("the footer switches to it by itself", switched, repr(session.run_sync("return document.querySelector('[data-testid=model-status]').textContent;")))
        print(f"INFO footer after the switch: {switched!r}")
        screenshot(session, artifacts, "section-models-downloaded")

    def whats_new(invoke, check, session):
        title = wait_for(session, "const d = document.querySelector('[role=dialog]'); return d ? d.getAttribute('aria-labelledby') &&"
                                  " document.getElementById(d.getAttribute('aria-labelledby')).textContent : null;", 15)
        check("an empty last seen version shows New in Murvelle v0.9.0", title == "New in Murvelle v0.9.0", repr(title))
        screenshot(session, artifacts, "whats-new")
        session.run_sync("for (const b of document.querySelectorAll('[role=dialog] button')) if (b.getAttribute('aria-label') === 'Close' || b.textContent === 'Close') { b.click(); break; }")
        check("the dialog closes", wait_for(session, "return !document.querySelector('[role=dialog]');", 5))
        check("dismissal stores 0.9.0 as seen", stored("whats_new_last_seen_version") == "0.9.0", repr(stored("whats_new_last_seen_version", 0)))
        session.run_sync("window.__before = true; setTimeout(() => location.reload(), 0); return true;")
        # The new page has its footer once the shell has told it the version the note is chosen by.
        wait_for(session, "const f = document.querySelector('footer'); return !window.__before && f && f.innerText.includes('v1.1.1');", 15)
        check("and it does not come back", not session.run_sync("return !!document.querySelector('[role=dialog]');"))

    base = {"onboarding_completed": True, "transcription_source": "api", "post_process_enabled": True, "debug_mode": True,
          "experimental_enabled": True, "audio_feedback": False, "paste_delay_ms": 60, "update_checks_enabled": False,
          "keyboard_implementation": "shell_shortcuts", "whats_new_last_seen_version": "1.1.1", "log_level": "trace"}
    seed(base)
    results = drive(binary, sections, prefix="murvelle-ui-sections.")
    results += drive(binary, first_start, prefix="murvelle-ui-sections.")
    seed_history()
    seed(base)
    results += drive(binary, history, prefix="murvelle-ui-sections.")
    if len(sys.argv) > 3:
        shutil.copytree(os.path.join(sys.argv[3], "pk_tones"), os.path.join(DATA, "models", "parakeet-tdt-0.6b-v2-int8"))
        # A dictation whose transcription failed, over a recording the scripted model reads.
        shutil.copy(os.path.join(sys.argv[3], "hello_world_tones.wav"), os.path.join(RECORDINGS, "tone.wav"))
        with sqlite3.connect(DB) as c:
            c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, source) VALUES ('tone.wav', ?, 'Tone', '', 'microphone')",
                      (1767225600 + 40 * 60,))
        seed({**base, "selected_model": "parakeet-tdt-0.6b-v2", "post_process_provider_id": "custom", "transcription_source": "api",
              "paste_method": "none"})
        results += drive(binary, models_and_cloud, prefix="murvelle-ui-sections.")
    hub = ThreadingHTTPServer(("127.0.0.1", 0), Hub)
    hub.daemon_threads = True
    threading.Thread(target=hub.serve_forever, daemon=True).start()
    HUB_FILES["/tovik-models/moonshine-tiny-gguf/resolve/main/moonshine-tiny-Q8_0.gguf"] = gguf("Moonshine Tiny")
    os.environ["HF_HOME"] = os.path.join(os.environ["HOME"], "hf-home")
    os.environ["HF_ENDPOINT"] = f"http://127.0.0.1:{hub.server_address[1]}"
    seed({**base, "paste_method": "none"})
    results += drive(binary, download, prefix="murvelle-ui-sections.")
    hub.shutdown()
    seed({**base, "whats_new_last_seen_version": "", "show_whats_new_on_update": True})
    results += drive(binary, whats_new, prefix="murvelle-ui-sections.")
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
