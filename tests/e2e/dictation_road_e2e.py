#!/usr/bin/env python3
"""The dictation road of the real program (run under with_pulse.sh, with_keyring.sh, with_xvfb.sh).

Usage: dictation_road_e2e.py BINARY PASTE_TARGET PC_FIXTURES ARTIFACT_DIR
A table of cases, each in a fresh home with its own start of the program; the scripted Parakeet
folder pk_tones is installed as parakeet-tdt-0.6b-v2. After the bridge sends initialize_shortcuts,
xdotool's keys reach the key hook while the test's target window has the focus, and the source
"mic" gets the tones of hello_world_tones.wav (or espeak-ng speech) in real time:
- toggle: ctrl+space starts and stops a dictation, the target gets the text by ctrl+v and its
  clipboard back, the row is announced to the page; a second dictation; ctrl+shift+space sends the
  text to a loopback provider "custom" whose rewrite is pasted and stored; a cancel while that
  provider hangs pastes nothing, closes the request and leaves the recording listed with the raw
  text; two second starts with
  --toggle-transcription, then --toggle-transcription and --cancel; with a test tray host on the
  bus, the close request hides the window and the memory of the program and its web processes is
  measured;
- push-to-talk: ctrl+space held down through the tones;
- speech: espeak-ng speech with voice detection on: one non-empty text in the window and the row;
- cancel key: Escape while recording: nothing pasted, no row.
After each success the newest history.db row is of source "microphone" and History lists it first.
Screenshots of the overlay while recording and of History land in ARTIFACT_DIR.
Prints "N passed, N failed", then the road's line:
dictation road: pasted "hello. world!", history row <id>, stop to paste <N> ms beyond the engine
"""
import faulthandler
import json
import os
import re
import select
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from queue import Empty, Queue
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_driver  # noqa: E402
from app_driver import drive, log_text, report, wait_for  # noqa: E402
from ui_sections_e2e import open_section  # noqa: E402
from ui_window_e2e import screenshot, wait_for as page_wait  # noqa: E402

# The overlay page keeps its stage and rows between dictations and hides them ("off"): the card
# and the working label it shows, if any.
SHOWN_CARD = "const c = document.querySelector('.ov-stage:not(.off) .scard'); return c ? c.className : null;"
SHOWN_LABEL = ".ov-stage:not(.off) .sbase:not(.off) .swork-label"

TEXT = "hello. world!"
REWRITE = "Hello, world. Rewritten."
SENTINEL = "road sentinel \u2713"
PASTE_DELAY_MS = 60  # the default wait between writing the clipboard and the chord
READS = (40, 200)    # the target reads its clipboard this long after each chord


class Provider:
    """An OpenAI-style chat endpoint on loopback: answers with REWRITE, or holds the request
    and records when the client goes away."""

    def __init__(self):
        self.hang = False
        self.requests = []
        self.disconnected_at = None
        self.closing = threading.Event()
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                provider.requests.append((self.path, json.loads(body or b"{}")))
                if provider.hang:
                    self.wait_for_close()
                    return
                reply = json.dumps({"choices": [{"message": {"role": "assistant", "content": REWRITE}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def wait_for_close(self):
                conn = self.connection
                while not provider.closing.is_set():
                    readable, _, _ = select.select([conn], [], [], 0.02)
                    if readable and conn.recv(1, socket.MSG_PEEK) == b"":
                        provider.disconnected_at = time.monotonic()
                        break
                self.close_connection = True

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


class Target:
    """The focused window: its lines ("press", "char", "chord", "read") as they come."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([binary, ",".join(map(str, READS))], stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        queue = Queue()
        self.ready = queue

        def pump():
            for line in self.proc.stdout:
                with self.lock:
                    self.lines.append(line.split())
                if line.startswith("ready"):
                    queue.put(True)

        threading.Thread(target=pump, daemon=True).start()

    def wait_ready(self):
        try:
            return self.ready.get(timeout=10)
        except Empty:
            return False

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def pcm_of(path):
    with wave.open(path, "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (16000, 1, 2)
        return w.readframes(w.getnframes())


class Microphone:
    """Feeds the source "mic" at the pace of a real microphone: silence, and the tones when
    asked. A source that goes quiet would leave the recorder's stop waiting for more audio:
    while `quiet` is set nothing reaches the source, as from a microphone that stalls."""

    CHUNK = 16000 * 2 * 20 // 1000  # 20 ms

    def __init__(self, fifo):
        self.fifo = fifo
        self.pending = b""
        self.lock = threading.Lock()
        self.drained = threading.Condition(self.lock)
        self.stopping = threading.Event()
        self.quiet = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        # The server stops reading an idle source; what it does not take is dropped, as a
        # microphone's audio is, so neither this thread nor the test ever blocks on the pipe.
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            started, sent = time.monotonic(), 0
            while not self.stopping.is_set():
                with self.lock:
                    chunk, self.pending = self.pending[:self.CHUNK], self.pending[self.CHUNK:]
                    if not self.pending:
                        self.drained.notify_all()
                if not self.quiet.is_set():
                    try:
                        os.write(fd, chunk + b"\0" * (self.CHUNK - len(chunk)))
                    except BlockingIOError:
                        pass
                sent += self.CHUNK
                ahead = started + sent / 32000 - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        finally:
            os.close(fd)

    def say(self, pcm, tail_ms=300):
        """Plays `pcm` and a short silence after it; returns once both are in the source."""
        with self.lock:
            self.pending = pcm + b"\0" * (32 * tail_ms)
            return self.drained.wait_for(lambda: not self.pending, timeout=30)

    def close(self):
        self.stopping.set()
        self.thread.join()


def duration_ms(value, unit):
    return float(value) * {"ns": 1e-6, "µs": 1e-3, "ms": 1.0, "s": 1000.0}[unit]


def program_pid(binary, home):
    """The running program whose HOME is `home`, or None."""
    exe = os.path.realpath(binary)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != exe:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    return None


def ended(pid):
    """Whether `pid` is gone (or a zombie nobody reaps)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def family_pids(root):
    """`root` and all of its descendants (the web processes)."""
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parents[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    family = {root}
    while True:
        more = {p for p, pp in parents.items() if pp in family} - family
        if not more:
            break
        family |= more
    return family


def environment_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def huge_page_findings(root):
    """Where the allocator's huge-page setting is not as it should be: absent from the environment
    the program started with (the test itself sets no GLIBC_TUNABLES), or handed down to one of
    the processes it started (the web processes among them). An empty list when all is well."""
    wrong = []
    if b"GLIBC_TUNABLES=glibc.malloc.hugetlb=1" not in environment_of(root):
        wrong.append((root, "started without the tunable"))
    for pid in sorted(family_pids(root) - {root}):
        if any(v.startswith(b"GLIBC_TUNABLES=") or v.startswith(b"MURVELLE_ALLOCATOR_TUNED=")
               for v in environment_of(pid)):
            wrong.append((pid, "inherited it"))
    return wrong


def family_pss_kib(root):
    """Proportional set size in KiB of `root` and each of its descendants (the web processes),
    by process name."""
    sizes = []
    for pid in sorted(family_pids(root)):
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/smaps_rollup") as f:
                sizes.append((name, sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))))
        except OSError:
            continue
    return sizes


class Road:
    """One case's program: the page, the target window and the case's history."""

    def __init__(self, data, invoke, check, session, target, mic, artifacts):
        self.data, self.invoke, self.check, self.session = data, invoke, check, session
        self.target, self.mic, self.artifacts = target, mic, artifacts
        self.presses = []  # the target's monotonic milliseconds of each starting press
        # The page stamps in wall-clock milliseconds, the target in monotonic ones.
        self.wall_offset = (time.time() - time.monotonic()) * 1000

    def announced(self):
        return self.session.run_sync("return window.__road;") or []

    def added(self, count):
        got = wait_for(lambda: [e for e in self.announced() if e.get("action") == "added"][count:])
        return got[0] if got else None

    def restored(self, reads):
        """Whether the clipboard holds the sentinel again after a paste: at the target's later read,
        or, on a loaded machine where the program gives it back later, within 5 s by xclip."""
        if reads[1:] == [SENTINEL]:
            return True

        def now():
            got = subprocess.run(["xclip", "-selection", "clipboard", "-o", "-target", "UTF8_STRING"],
                                 capture_output=True, timeout=5)
            return got.returncode == 0 and got.stdout.decode(errors="replace") == SENTINEL
        return wait_for(now, 5)

    def chords(self):
        return [l for l in self.target.snapshot() if l[0] == "chord"]

    def accepted(self):
        return log_text().count("Recording request accepted")

    def listen_ready(self):
        """The overlay page notes when each recording's first chunk is announced to it."""
        self.check("the overlay page is there", self.on_page("/src/overlay/index.html"))
        self.session.run_sync("window.__ready = []; window.__MURVELLE_IPC__.listen('recording-ready', "
                              "() => window.__ready.push(performance.timeOrigin + performance.now())); return true;")
        self.check("back on the main page", self.on_page("/"))

    def press_to_ready(self):
        """Per key press that started a recording: milliseconds until the overlay page heard
        that the first chunk was captured."""
        self.on_page("/src/overlay/index.html")
        ready = [t - self.wall_offset for t in self.session.run_sync("return window.__ready;") or []]
        self.on_page("/")
        return [min(t for t in ready if t >= p) - p for p in self.presses if any(t >= p for t in ready)]

    def dictation(self, label, press, release, pcm, while_recording=None):
        """Starts with the xdotool command `press`, plays `pcm`, stops with `release`; returns
        the stop's time on the target's clock (its Control press) for a tapped stop, or None."""
        before_start = self.accepted()
        seen = len(self.target.snapshot())
        subprocess.run(["xdotool", *press], check=True)
        started = wait_for(lambda: self.accepted() > before_start)
        self.check(f"{label}: the press starts a recording", started, log_text()[-2000:])
        if not started:
            return None
        # The key hook takes the chord's space from the window, which still sees its Control.
        self.presses += [int(l[3]) for l in self.target.snapshot()[seen:] if l[0] == "press" and l[1] == "Control_L"][:1]
        if while_recording:
            while_recording()
        self.mic.say(pcm)
        before = len(self.target.snapshot())
        subprocess.run(["xdotool", *release], check=True)
        if release[0] != "key":
            return None
        wait_for(lambda: any(l[0] == "press" and l[1] == "Control_L" for l in self.target.snapshot()[before:]), 5)
        stop = [int(l[3]) for l in self.target.snapshot()[before:] if l[0] == "press" and l[1] == "Control_L"]
        return stop[0] if stop else None

    def pasted_after(self, count):
        """The chord that follows `count` earlier ones and the clipboard reads after it."""
        if not wait_for(lambda: len(self.chords()) > count and len(
                [l for l in self.target.snapshot() if l[0] == "read"]) >= (count + 1) * len(READS), 20):
            return None, []
        at = int(self.chords()[count][1])
        reads = [l for l in self.target.snapshot() if l[0] == "read" and int(l[1]) >= at]
        return at, [bytes.fromhex(l[2]).decode() if len(l) > 2 else "" for l in reads[:len(READS)]]

    def rows(self):
        """history.db's rows, newest first: (id, source, transcription_text)."""
        db = os.path.join(self.data, "history.db")
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
            return c.execute("SELECT id, source, transcription_text FROM transcription_history "
                             "ORDER BY timestamp DESC, id DESC").fetchall()

    def listed_first(self, label, text):
        """The newest history.db row is a microphone row of `text`, and the History section of
        the window lists it first."""
        rows = self.rows()
        self.check(f"{label}: the newest history.db row is of source microphone with the text",
                   rows and rows[0][1] == "microphone" and rows[0][2] == text, rows[:2])
        open_section(self.session, "History", "Open Recordings Folder")
        shown = page_wait(self.session, "const li = document.querySelectorAll('main li');"
                          "return li.length === arguments[1] && li[0].querySelector('p').textContent === arguments[0]"
                          " ? [li[0].querySelector('p').textContent, li.length] : null;", 10, [text, len(rows)])
        self.check(f"{label}: History lists that row first", shown,
                   self.session.run_sync("return Array.from(document.querySelectorAll('main li p'))"
                                         ".map(p => p.textContent);"))

    def on_page(self, path):
        """Makes the page at `path` ("/" is the main window's) the session's current one."""
        for handle in self.session.call("GET", f"/session/{self.session.id}/window/handles"):
            self.session.call("POST", f"/session/{self.session.id}/window", {"handle": handle})
            if page_wait(self.session, "return document.readyState === 'complete' && location.pathname;", 15) == path:
                return True
        return False

    def overlay_card(self):
        return self.session.run_sync(SHOWN_CARD)

    def shoot_history(self, name):
        """The screen with History open, once the overlay has gone."""
        gone = self.on_page("/src/overlay/index.html") and wait_for(lambda: not self.overlay_card())
        self.check(f"{name} screenshot: the overlay hides after the paste", gone, self.overlay_card())
        self.check(f"{name} screenshot: back on the main page", self.on_page("/"))
        screenshot(self.session, self.artifacts, name)

    def shoot_overlay(self):
        """The screen while the overlay shows the recording card."""
        card = self.on_page("/src/overlay/index.html") and wait_for(self.overlay_card)
        self.check("the overlay shows its card while recording", card, card)
        screenshot(self.session, self.artifacts, "road-overlay-recording")
        self.check("back on the main page", self.on_page("/"))


def use_provider(invoke, check, provider, model, name):
    """Post-processing through the loopback PROVIDER as the "custom" one, with a prompt NAME chosen."""
    for cmd, args in [("set_post_process_provider", {"providerId": "custom"}),
                      ("change_post_process_base_url_setting", {"providerId": "custom", "baseUrl": provider.base_url}),
                      ("change_post_process_model_setting", {"providerId": "custom", "model": model})]:
        ok, value = invoke(cmd, args)
        check(f"{cmd} answers", ok, value)
    ok, prompt = invoke("add_post_process_prompt", {"name": name, "prompt": "Tidy this: ${output}"})
    check("add_post_process_prompt answers", ok and isinstance(prompt, dict), prompt)
    ok, value = invoke("set_post_process_selected_prompt", {"id": prompt.get("id") if ok else ""})
    check("set_post_process_selected_prompt answers", ok, value)


def toggle_road(road, kit):
    """Toggle mode, VAD off: two dictations, one post-processed, a cancel while the provider
    hangs, then toggles and a cancel forwarded by second starts; the memory with the window hidden."""
    invoke, check, session, target, mic = road.invoke, road.check, road.session, road.target, road.mic
    pcm, provider, binary, figures = kit.pcm, kit.provider, kit.binary, kit.figures
    use_provider(invoke, check, provider, "road-model", "Road")
    tap = ["key", "ctrl+space"]
    road.listen_ready()

    # 1: a dictation by the key hook, pasted into the focused window.
    stop = road.dictation("first dictation", tap, tap, pcm, while_recording=road.shoot_overlay)
    at, reads = road.pasted_after(0)
    check("first dictation: the target gets exactly the text by ctrl+v", reads[:1] == [TEXT], reads)
    check("first dictation: the clipboard sentinel comes back", road.restored(reads), reads)
    check("first dictation: nothing is typed", not [l for l in target.snapshot() if l[0] == "char"],
          target.snapshot())
    event = road.added(0)
    entry = (event or {}).get("entry") or {}
    check("the row is announced as added",
          event and list(event) == ["action", "entry"]
          and re.fullmatch(r"murvelle-\d+(-\d+)?\.wav", entry.get("file_name", ""))
          and entry.get("transcription_text") == TEXT and entry.get("source") == "microphone"
          and entry.get("post_process_requested") is False, event)
    wav = os.path.join(road.data, "recordings", entry.get("file_name", "-"))
    check("the row's recording is on disk", os.path.isfile(wav), wav)
    road.listed_first("first dictation", TEXT)
    engine = re.findall(r"transcription\]\[DEBUG\] Transcription completed in ([\d.]+)(ms|s)$", log_text(), re.M)
    if stop is not None and at is not None and engine:
        total = at - stop
        value, unit = engine[-1]
        engine_ms = round(duration_ms(value, unit))
        figures.update(row=entry.get("id"), total=total, engine=engine_ms,
                       beyond=total - engine_ms - PASTE_DELAY_MS)

    # 2: a second dictation starts and ends the same way.
    road.dictation("second dictation", tap, tap, pcm)
    _, reads = road.pasted_after(1)
    check("second dictation: pasted again", reads[:1] == [TEXT], reads)
    entry2 = ((road.added(1) or {}).get("entry")) or {}
    check("second dictation: a row of its own",
          entry2.get("id") not in (None, entry.get("id")) and entry2.get("file_name") != entry.get("file_name"),
          entry2)
    road.listed_first("second dictation", TEXT)

    # 3: with post-processing, the provider's rewrite is pasted and stored.
    post = ["key", "ctrl+shift+space"]
    road.dictation("post-processed dictation", post, post, pcm)
    _, reads = road.pasted_after(2)
    check("post-processed dictation: the rewrite is pasted", reads[:1] == [REWRITE], reads)
    entry3 = ((road.added(2) or {}).get("entry")) or {}
    check("post-processed dictation: the row keeps both texts",
          entry3.get("transcription_text") == TEXT and entry3.get("post_processed_text") == REWRITE
          and entry3.get("post_process_requested") is True, entry3)
    sent = provider.requests[-1][1] if provider.requests else {}
    check("the provider got the transcript in the prompt",
          provider.requests and provider.requests[-1][0] == "/v1/chat/completions"
          and sent.get("model") == "road-model"
          and any("Tidy this: " + TEXT in str(m.get("content")) for m in sent.get("messages", [])), sent)
    road.listed_first("post-processed dictation", TEXT)

    # 4: a cancel while the provider holds the request.
    provider.hang = True
    asked = len(provider.requests)
    rows = len([e for e in road.announced() if e.get("action") == "added"])
    road.dictation("cancelled dictation", post, post, pcm)
    check("cancelled dictation: the provider is asked", wait_for(lambda: len(provider.requests) > asked),
          provider.requests)
    cancelled = time.monotonic()
    ok, value = invoke("cancel_operation", {})
    check("cancel_operation answers", ok, value)
    check("cancelled dictation: the provider sees the disconnect",
          wait_for(lambda: provider.disconnected_at is not None, 10))
    if provider.disconnected_at is not None:
        figures["cancel"] = round((provider.disconnected_at - cancelled) * 1000)
    check("cancelled dictation: back to idle",
          wait_for(lambda: "Transcription operation cancelled" in log_text()
                   and "Operation cancellation completed" in log_text()), log_text()[-2000:])
    check("cancelled dictation: no paste", len(road.chords()) == 3, road.chords())
    # The recording was kept before the cancel: it stays listed with the raw text, not rewritten.
    kept = ((road.added(rows) or {}).get("entry")) or {}
    check("cancelled dictation: its recording stays listed with the raw text",
          kept.get("transcription_text") == TEXT and kept.get("post_process_requested") is True
          and kept.get("post_processed_text") is None and kept.get("post_process_prompt") is None
          and os.path.isfile(os.path.join(road.data, "recordings", kept.get("file_name") or "-")), kept)
    ok, page = invoke("get_history_entries", {})
    check("cancelled dictation: one row more", ok and len(page.get("entries", [])) == 4, page)
    road.listed_first("cancelled dictation", TEXT)

    # 5: a dictation by two second starts of the program, handed to this instance.
    accepted = road.accepted()
    first = subprocess.run([binary, "--toggle-transcription"], timeout=15)
    check("second start --toggle-transcription: exit 0", first.returncode == 0, first.returncode)
    check("second start: the running instance starts recording",
          wait_for(lambda: road.accepted() > accepted), log_text()[-2000:])
    mic.say(pcm)
    again = subprocess.run([binary, "--toggle-transcription"], timeout=15)
    check("second start --toggle-transcription again: exit 0", again.returncode == 0, again.returncode)
    _, reads = road.pasted_after(3)
    check("forwarded toggles: the text is pasted", reads[:1] == [TEXT], reads)
    entry5 = ((road.added(4) or {}).get("entry")) or {}
    check("forwarded toggles: a microphone row", entry5.get("transcription_text") == TEXT
          and entry5.get("source") == "microphone", entry5)
    road.listed_first("forwarded toggles", TEXT)
    road.shoot_history("road-history")

    # 6: a second start with --cancel while recording: nothing pasted, no row.
    accepted = road.accepted()
    done = log_text().count("Operation cancellation completed")
    subprocess.run([binary, "--toggle-transcription"], timeout=15)
    check("cancel by a second start: recording", wait_for(lambda: road.accepted() > accepted), log_text()[-2000:])
    mic.say(pcm)
    cancel = subprocess.run([binary, "--cancel"], timeout=15)
    check("second start --cancel: exit 0", cancel.returncode == 0, cancel.returncode)
    check("second start --cancel: back to idle",
          wait_for(lambda: log_text().count("Operation cancellation completed") > done), log_text()[-2000:])
    ok, page = invoke("get_history_entries", {})
    check("second start --cancel: no paste, no row",
          len(road.chords()) == 4 and ok and len(page.get("entries", [])) == 5, (road.chords(), page))
    check("the log file at debug level holds no dictated text",
          TEXT not in log_text() and REWRITE not in log_text(),
          [l for l in log_text().splitlines() if TEXT in l or REWRITE in l][:5])
    figures["first_chunk"] = road.press_to_ready()

    # The memory after the road, the main window hidden by its close request.
    session.run_sync("window.close(); return true;")
    hidden = page_wait(session, "return document.visibilityState === 'hidden';", 15)
    check("the close request hides the main window", hidden, session.run_sync("return document.visibilityState;"))
    pid = program_pid(binary, os.environ["HOME"])
    if hidden and pid:
        figures["pss"] = family_pss_kib(pid)


def push_to_talk_road(road, kit):
    """Push-to-talk: ctrl+space held down through the tones."""
    road.dictation("held dictation", ["keydown", "ctrl+space"], ["keyup", "ctrl+space"], kit.pcm)
    _, reads = road.pasted_after(0)
    road.check("held dictation: the target gets exactly the text by ctrl+v", reads[:1] == [TEXT], reads)
    road.check("held dictation: the clipboard sentinel comes back", road.restored(reads), reads)
    entry = ((road.added(0) or {}).get("entry")) or {}
    road.check("held dictation: the row is announced", entry.get("transcription_text") == TEXT, entry)
    road.listed_first("held dictation", TEXT)


def speech_road(road, kit):
    """Speech by espeak-ng after two seconds of silence, voice detection on: whatever the scripted
    model makes of it, one non-empty text, the same in the window and in the newest row; the
    recording keeps the speech without most of the silence."""
    tap = ["key", "ctrl+space"]
    spoken = b"\0" * 32000 * 2 + kit.speech
    road.dictation("spoken dictation", tap, tap, spoken)
    _, reads = road.pasted_after(0)
    text = reads[0] if reads else ""
    road.check("spoken dictation: a non-empty text is pasted", text.strip() and text != SENTINEL, reads)
    road.check("spoken dictation: the clipboard sentinel comes back", road.restored(reads), reads)
    entry = ((road.added(0) or {}).get("entry")) or {}
    road.check("spoken dictation: the announced row holds the pasted text",
               entry.get("transcription_text") == text and entry.get("source") == "microphone", (entry, text))
    road.listed_first("spoken dictation", text)
    seconds = None
    try:
        with wave.open(os.path.join(road.data, "recordings", entry.get("file_name", "-")), "rb") as w:
            seconds = w.getnframes() / w.getframerate()
    except (OSError, wave.Error):
        pass
    road.check("spoken dictation: voice detection drops the leading silence",
               seconds is not None and len(kit.speech) / 32000 - 0.2 < seconds < len(spoken) / 32000 - 1.0,
               (seconds, len(kit.speech) / 32000))
    road.shoot_history("road-history-speech")


def cancel_key_road(road, kit):
    """The cancel key (Escape) is the focused window's while idle; while recording the program
    claims it, and a press ends the dictation: nothing pasted, no row."""
    def escape_reaches_window():
        seen = len(road.target.snapshot())
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        return bool(wait_for(lambda: any(l[:2] == ["press", "Escape"] for l in road.target.snapshot()[seen:]), 5))

    registered = "Registered tovik-keys shortcut: cancel"
    road.check("the window gets Escape before a recording", escape_reaches_window())
    done = log_text().count("Operation cancellation completed")
    before_start = road.accepted()
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
    started = wait_for(lambda: road.accepted() > before_start)
    road.check("the press starts a recording", started, log_text()[-2000:])
    road.check("claimed while recording", wait_for(lambda: registered in log_text()), log_text()[-2000:])
    road.mic.say(kit.pcm[:len(kit.pcm) // 2], tail_ms=0)
    seen = len(road.target.snapshot())
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    road.check("back to idle",
               wait_for(lambda: log_text().count("Operation cancellation completed") > done), log_text()[-2000:])
    road.check("the press was the program's, not the window's",
               not [l for l in road.target.snapshot()[seen:] if l[:2] == ["press", "Escape"]], road.target.snapshot())
    ok, page = road.invoke("get_history_entries", {})
    road.check("no paste, no row",
               not road.chords() and ok and page.get("entries") == [] and road.rows() == []
               and not [e for e in road.announced() if e.get("action") == "added"], (road.chords(), page))
    road.check("released once idle",
               wait_for(lambda: "Unregistered tovik-keys shortcut: cancel" in log_text()), log_text()[-2000:])
    road.check("the window gets Escape again", escape_reaches_window())


# name, stored settings over the common ones, the steps
CASES = [
    ("toggle", {"post_process_enabled": True}, toggle_road),
    ("push-to-talk", {"push_to_talk": True}, push_to_talk_road),
    ("speech", {"vad_enabled": True}, speech_road),
    ("cancel key", {}, cancel_key_road),
]


def fresh_home(base, name):
    """A new HOME and runtime folder for one case, and the log path that follows them."""
    home = tempfile.mkdtemp(prefix=name.replace(" ", "-") + ".", dir=base)
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    os.environ["HOME"] = home
    os.environ["XDG_RUNTIME_DIR"] = runtime
    app_driver.LOG = os.path.join(home, ".local/share/com.ostrel58.murvelle/logs/murvelle.log")
    return home, os.path.join(home, ".local/share/com.ostrel58.murvelle")


def scripted_home(base, name, fixtures, **settings):
    """fresh_home() with the scripted Parakeet folder pk_tones as parakeet-tdt-0.6b-v2 chosen,
    toggle mode, no voice detection or post-processing, and `settings` over that."""
    home, data = fresh_home(base, name)
    os.makedirs(os.path.join(data, "models"))
    shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(data, "models", "parakeet-tdt-0.6b-v2-int8"))
    with open(os.path.join(data, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "push_to_talk": False, "vad_enabled": False,
                                "selected_model": "parakeet-tdt-0.6b-v2", "transcription_source": "local",
                                "post_process_enabled": False, "whats_new_last_seen_version": "1.1.1",
                                **settings}}, f)
    return home, data


def speak(folder):
    """espeak-ng speech as 16 kHz mono PCM. The scripted model hears only five pitches between
    500 and 2100 Hz, so the voice is high and loud enough for its harmonics to reach them."""
    wav, raw = os.path.join(folder, "speech.wav"), os.path.join(folder, "speech.raw")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "120", "-p", "99", "-a", "200", "-w", wav,
                    "Please write this sentence down, and read it back to me."], check=True)
    subprocess.run(["sox", "-V1", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw,
                    "gain", "-n", "-1"], check=True)
    with open(raw, "rb") as f:
        return f.read()


def run_case(kit, case):
    name, settings, steps = case
    binary = kit.binary
    home, data = scripted_home(kit.base, name, kit.fixtures, **settings)
    pid = []

    def body(invoke, check, session):
        # Debug lines carry the steps and the texts' lengths; the texts themselves only go to trace.
        for cmd, args in [("set_log_level", {"level": "debug"}), ("initialize_shortcuts", {})]:
            ok, value = invoke(cmd, args)
            check(f"{cmd} answers", ok, value)
        pid.append(program_pid(binary, home))
        session.run_sync("window.__road = []; window.__MURVELLE_IPC__.listen('history-update-payload', "
                         "(p) => window.__road.push(p)); return true;")
        # xclip stays behind as the clipboard's owner until the program takes it over.
        subprocess.run(["xclip", "-selection", "clipboard", "-target", "UTF8_STRING"], input=SENTINEL.encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        target = Target(kit.target)
        try:
            check("the target window is up and focused", target.wait_ready())
            # Beside the main window, so that the screenshots show both.
            subprocess.run(["xdotool", "search", "--name", "^paste-target$", "windowmove", "860", "60"],
                           stdout=subprocess.DEVNULL, check=False)
            steps(Road(data, invoke, check, session, target, kit.mic, kit.artifacts), kit)
            if pid[0] and "GLIBC_TUNABLES" not in os.environ:
                wrong = huge_page_findings(pid[0])
                check("the program runs with huge pages for its allocations and hands the setting to no child",
                      not wrong, wrong)
        finally:
            target.close()
            if os.environ.get("E2E_KEEP_LOGS") == "1":
                keep = "/tmp/murvelle-road-" + name.replace(" ", "-")
                shutil.copy(app_driver.LOG, keep + ".log")
                with open(keep + ".target", "w") as f:
                    f.write("\n".join(" ".join(l) for l in target.snapshot()))

    results = drive(binary, body, prefix="murvelle-road.")
    # The next case's keys must reach only the next program.
    gone = bool(pid and pid[0]) and wait_for(lambda: ended(pid[0]), 30)
    results.append(("the program ends with its session", gone, pid))
    return [(f"{name}: {label}", ok, detail) for label, ok, detail in results]


def main():
    binary, target, fixtures, artifacts = sys.argv[1:5]
    faulthandler.dump_traceback_later(170, exit=True)  # where it stands, before the test's time-out
    base = os.environ["HOME"]
    kit = SimpleNamespace(binary=binary, target=target, fixtures=fixtures, artifacts=artifacts, base=base,
                          pcm=pcm_of(os.path.join(fixtures, "hello_world_tones.wav")), speech=speak(base),
                          provider=Provider(), mic=Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"]), figures={})
    figures = kit.figures
    results = []
    # A tray host on the private session bus: the window's close request then hides it, as on
    # a desktop with a tray.
    from status_notifier_watcher import Watcher
    kit.watcher = Watcher()
    try:
        for case in CASES:
            results += run_case(kit, case)
    finally:
        kit.provider.close()
        kit.mic.close()
    if "beyond" in figures:
        print(f"road timing: stop to text in the target {figures['total']} ms, engine {figures['engine']} ms, "
              f"paste wait {PASTE_DELAY_MS} ms, cancel seen by the provider in {figures.get('cancel', '?')} ms; "
              f"beyond the engine and waits {figures['beyond']} ms "
              f"({figures['beyond'] / max(figures['total'], 1):.2f} of the stop-to-text time)")
    starts = figures.get("first_chunk") or []
    if starts:
        warm = sorted(starts[1:]) or starts
        print(f"road start: shortcut press to first chunk (as the overlay page hears it) {starts[0]:.1f} ms "
              f"opening the microphone, median {warm[len(warm) // 2]:.1f} ms over {len(warm)} later presses")
    if "pss" in figures:
        sizes = figures["pss"]
        print(f"road memory: PSS of the program and its web processes, window hidden, "
              f"{sum(k for _, k in sizes) / 1024:.1f} MiB ("
              + ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in sizes) + ")")
    code = report(results)
    if "beyond" in figures:
        print(f'dictation road: pasted "{TEXT}", history row {figures["row"]}, '
              f'stop to paste {figures["beyond"]} ms beyond the engine')
    return code


if __name__ == "__main__":
    sys.exit(main())
