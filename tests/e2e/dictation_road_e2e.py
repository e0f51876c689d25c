#!/usr/bin/env python3
"""The dictation road of the real program (run under with_pulse.sh, then with_xvfb.sh).

Usage: dictation_road_e2e.py BINARY PASTE_TARGET PC_FIXTURES
The scripted Parakeet folder pk_tones is installed as parakeet-tdt-0.6b-v2. After the bridge
sends initialize_shortcuts, ctrl+space typed by xdotool starts a dictation, the tones of
hello_world_tones.wav go into the source "mic", a second ctrl+space stops it: the focused
target window gets the text by ctrl+v and its clipboard back, and the history row is announced
to the page. A second dictation starts the same way; ctrl+shift+space sends the text to a
loopback provider "custom" whose rewrite is pasted and stored; a cancel while that provider
hangs pastes nothing and closes the request.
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
import subprocess
import sys
import threading
import time
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from queue import Empty, Queue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import LOG, drive, log_text, report, wait_for  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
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
    asked. A source that goes quiet would leave the recorder's stop waiting for more audio."""

    CHUNK = 16000 * 2 * 20 // 1000  # 20 ms

    def __init__(self, fifo):
        self.fifo = fifo
        self.pending = b""
        self.lock = threading.Lock()
        self.drained = threading.Condition(self.lock)
        self.stopping = threading.Event()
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


def main():
    binary, target_bin, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
    faulthandler.dump_traceback_later(80, exit=True)  # where it stands, before the test's time-out
    fifo = os.environ["MURVELLE_TEST_PULSE_FIFO"]
    pcm = pcm_of(os.path.join(fixtures, "hello_world_tones.wav"))
    os.makedirs(os.path.join(DATA, "models"), exist_ok=True)
    shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(DATA, "models", "parakeet-tdt-0.6b-v2-int8"))
    with open(os.path.join(DATA, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "push_to_talk": False, "vad_enabled": False,
                                "selected_model": "parakeet-tdt-0.6b-v2", "transcription_source": "local",
                                "post_process_enabled": True}}, f)
    provider = Provider()
    mic = Microphone(fifo)
    summary = {}

    def body(invoke, check, session):
        # Debug lines carry the steps and the texts' lengths; the texts themselves only go to trace.
        for cmd, args in [("set_log_level", {"level": "debug"}),
                          ("initialize_shortcuts", {}),
                          ("set_post_process_provider", {"providerId": "custom"}),
                          ("change_post_process_base_url_setting", {"providerId": "custom", "baseUrl": provider.base_url}),
                          ("change_post_process_model_setting", {"providerId": "custom", "model": "road-model"})]:
            ok, value = invoke(cmd, args)
            check(f"{cmd} answers", ok, value)
        ok, prompt = invoke("add_post_process_prompt", {"name": "Road", "prompt": "Tidy this: ${output}"})
        check("add_post_process_prompt answers", ok and isinstance(prompt, dict), prompt)
        ok, value = invoke("set_post_process_selected_prompt", {"id": prompt.get("id") if ok else ""})
        check("set_post_process_selected_prompt answers", ok, value)
        session.run_sync("window.__road = []; window.__MURVELLE_IPC__.listen('history-update-payload', "
                         "(p) => window.__road.push(p)); return true;")

        def announced():
            return session.run_sync("return window.__road;") or []

        # xclip stays behind as the clipboard's owner until the program takes it over.
        subprocess.run(["xclip", "-selection", "clipboard", "-target", "UTF8_STRING"], input=SENTINEL.encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        target = Target(target_bin)
        try:
            check("the target window is up and focused", target.wait_ready())

            def chords():
                return [l for l in target.snapshot() if l[0] == "chord"]

            def dictation(chord, label):
                """Starts with `chord`, feeds the tones, stops with `chord`; returns the stop's time
                on the target's clock (its Control press), or None."""
                accepted = log_text().count("Recording request accepted")
                subprocess.run(["xdotool", "key", chord], check=True)
                started = wait_for(lambda: log_text().count("Recording request accepted") > accepted)
                check(f"{label}: the press starts a recording", started, log_text()[-2000:])
                if not started:
                    return None
                mic.say(pcm)
                before = len(target.snapshot())
                subprocess.run(["xdotool", "key", chord], check=True)
                wait_for(lambda: any(l[0] == "press" and l[1] == "Control_L" for l in target.snapshot()[before:]), 5)
                stop = [int(l[3]) for l in target.snapshot()[before:] if l[0] == "press" and l[1] == "Control_L"]
                return stop[0] if stop else None

            def pasted_after(count):
                """The chord that follows `count` earlier ones and the clipboard reads after it."""
                if not wait_for(lambda: len(chords()) > count and len(
                        [l for l in target.snapshot() if l[0] == "read"]) >= (count + 1) * len(READS), 20):
                    return None, []
                at = int(chords()[count][1])
                reads = [l for l in target.snapshot() if l[0] == "read" and int(l[1]) >= at]
                return at, [bytes.fromhex(l[2]).decode() if len(l) > 2 else "" for l in reads[:len(READS)]]

            def added(count):
                got = wait_for(lambda: [e for e in announced() if e.get("action") == "added"][count:])
                return got[0] if got else None

            # 1: a dictation by the key hook, pasted into the focused window.
            stop = dictation("ctrl+space", "first dictation")
            at, reads = pasted_after(0)
            check("first dictation: the target gets exactly the text by ctrl+v", reads[:1] == [TEXT], reads)
            check("first dictation: the clipboard sentinel comes back", reads[1:] == [SENTINEL], reads)
            check("first dictation: nothing is typed", not [l for l in target.snapshot() if l[0] == "char"],
                  target.snapshot())
            event = added(0)
            entry = (event or {}).get("entry") or {}
            check("the row is announced as added",
                  event and list(event) == ["action", "entry"]
                  and re.fullmatch(r"murvelle-\d+(-\d+)?\.wav", entry.get("file_name", ""))
                  and entry.get("transcription_text") == TEXT and entry.get("source") == "microphone"
                  and entry.get("post_process_requested") is False, event)
            wav = os.path.join(DATA, "recordings", entry.get("file_name", "-"))
            check("the row's recording is on disk", os.path.isfile(wav), wav)
            engine = re.findall(r"transcription\]\[DEBUG\] Transcription completed in ([\d.]+)(ms|s)$", log_text(),
                                re.M)
            if stop is not None and at is not None and engine:
                total = at - stop
                value, unit = engine[-1]
                engine_ms = round(float(value) * (1 if unit == "ms" else 1000))
                summary.update(row=entry.get("id"), total=total, engine=engine_ms,
                               beyond=total - engine_ms - PASTE_DELAY_MS)

            # 2: a second dictation starts and ends the same way.
            dictation("ctrl+space", "second dictation")
            _, reads = pasted_after(1)
            check("second dictation: pasted again", reads[:1] == [TEXT], reads)
            entry2 = ((added(1) or {}).get("entry")) or {}
            check("second dictation: a row of its own",
                  entry2.get("id") not in (None, entry.get("id")) and entry2.get("file_name") != entry.get("file_name"),
                  entry2)

            # 3: with post-processing, the provider's rewrite is pasted and stored.
            dictation("ctrl+shift+space", "post-processed dictation")
            _, reads = pasted_after(2)
            check("post-processed dictation: the rewrite is pasted", reads[:1] == [REWRITE], reads)
            entry3 = ((added(2) or {}).get("entry")) or {}
            check("post-processed dictation: the row keeps both texts",
                  entry3.get("transcription_text") == TEXT and entry3.get("post_processed_text") == REWRITE
                  and entry3.get("post_process_requested") is True, entry3)
            sent = provider.requests[-1][1] if provider.requests else {}
            check("the provider got the transcript in the prompt",
                  provider.requests and provider.requests[-1][0] == "/v1/chat/completions"
                  and sent.get("model") == "road-model"
                  and any("Tidy this: " + TEXT in str(m.get("content")) for m in sent.get("messages", [])), sent)

            # 4: a cancel while the provider holds the request.
            provider.hang = True
            asked = len(provider.requests)
            rows = len([e for e in announced() if e.get("action") == "added"])
            dictation("ctrl+shift+space", "cancelled dictation")
            check("cancelled dictation: the provider is asked", wait_for(lambda: len(provider.requests) > asked),
                  provider.requests)
            cancelled = time.monotonic()
            ok, value = invoke("cancel_operation", {})
            check("cancel_operation answers", ok, value)
            check("cancelled dictation: the provider sees the disconnect",
                  wait_for(lambda: provider.disconnected_at is not None, 10))
            if provider.disconnected_at is not None:
                summary["cancel"] = round((provider.disconnected_at - cancelled) * 1000)
            check("cancelled dictation: back to idle",
                  wait_for(lambda: "Transcription operation cancelled" in log_text()
                           and "Operation cancellation completed" in log_text()), log_text()[-2000:])
            ok, page = invoke("get_history_entries", {})
            check("cancelled dictation: no paste, no row",
                  len(chords()) == 3 and ok and len(page.get("entries", [])) == 3
                  and len([e for e in announced() if e.get("action") == "added"]) == rows, (chords(), page))
            # 5: a dictation by two second starts of the program, handed to this instance.
            accepted = log_text().count("Recording request accepted")
            first = subprocess.run([binary, "--toggle-transcription"], timeout=15)
            check("second start --toggle-transcription: exit 0", first.returncode == 0, first.returncode)
            check("second start: the running instance starts recording",
                  wait_for(lambda: log_text().count("Recording request accepted") > accepted), log_text()[-2000:])
            mic.say(pcm)
            again = subprocess.run([binary, "--toggle-transcription"], timeout=15)
            check("second start --toggle-transcription again: exit 0", again.returncode == 0, again.returncode)
            _, reads = pasted_after(3)
            check("forwarded toggles: the text is pasted", reads[:1] == [TEXT], reads)
            entry5 = ((added(3) or {}).get("entry")) or {}
            check("forwarded toggles: a microphone row", entry5.get("transcription_text") == TEXT
                  and entry5.get("source") == "microphone", entry5)
            # 6: a second start with --cancel while recording: nothing pasted, no row.
            accepted = log_text().count("Recording request accepted")
            done = log_text().count("Operation cancellation completed")
            subprocess.run([binary, "--toggle-transcription"], timeout=15)
            check("cancel by a second start: recording", wait_for(
                lambda: log_text().count("Recording request accepted") > accepted), log_text()[-2000:])
            mic.say(pcm)
            cancel = subprocess.run([binary, "--cancel"], timeout=15)
            check("second start --cancel: exit 0", cancel.returncode == 0, cancel.returncode)
            check("second start --cancel: back to idle",
                  wait_for(lambda: log_text().count("Operation cancellation completed") > done), log_text()[-2000:])
            ok, page = invoke("get_history_entries", {})
            check("second start --cancel: no paste, no row",
                  len(chords()) == 4 and ok and len(page.get("entries", [])) == 4, (chords(), page))
            check("the log file at debug level holds no dictated text",
                  TEXT not in log_text() and REWRITE not in log_text(),
                  [l for l in log_text().splitlines() if TEXT in l or REWRITE in l][:5])
        finally:
            target.close()
            if os.environ.get("E2E_KEEP_LOGS") == "1":
                shutil.copy(LOG, "/tmp/murvelle-road.log")
                with open("/tmp/murvelle-road.target", "w") as f:
                    f.write("\n".join(" ".join(l) for l in target.snapshot()))

    try:
        results = drive(binary, body, prefix="murvelle-road.")
    finally:
        provider.close()
        mic.close()
    if "beyond" in summary:
        print(f"road timing: stop to text in the target {summary['total']} ms, engine {summary['engine']} ms, "
              f"paste wait {PASTE_DELAY_MS} ms, cancel seen by the provider in {summary.get('cancel', '?')} ms; "
              f"beyond the engine and waits {summary['beyond']} ms "
              f"({summary['beyond'] / max(summary['total'], 1):.2f} of the stop-to-text time)")
    code = report(results)
    if "beyond" in summary:
        print(f'dictation road: pasted "{TEXT}", history row {summary["row"]}, '
              f'stop to paste {summary["beyond"]} ms beyond the engine')
    return code


if __name__ == "__main__":
    sys.exit(main())
