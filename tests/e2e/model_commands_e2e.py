#!/usr/bin/env python3
"""The model commands of the real program through its web view (run under with_xvfb.sh).

Usage: model_commands_e2e.py BINARY
Seeds the models folder (a downloaded built-in model with a stale partial file, a custom
model), then through the page's bridge: download_model of an unknown id, of a custom model and
of the present model; cancel_download; delete_model of the custom and the built-in model; with
the replies, the events the page receives and the files left. Then two models of a seeded hub
cache, with HF_ENDPOINT on a loopback hub: one deleted and downloaded again, one whose
download is cancelled while its data stalls; a rescan that finds a new file. Ends with
"N passed, N failed".
"""
import http.server
import json
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import byte_range, drive, report  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
MODELS = os.path.join(DATA, "models")
EVENTS = ["model-download-failed", "model-download-cancelled", "model-download-complete", "model-deleted",
          "models-updated"]
HF_HOME = os.path.join(os.environ["HOME"], "hf-home")
HUB = os.path.join(HF_HOME, "hub")
VOICE_ID, SLOW_ID = "e2e/voice/voice.gguf", "e2e/slow/slow.gguf"


def gguf(name):
    """A GGUF version 3 file without tensors, of a supported architecture, padded to 200 KiB."""
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b
    kv = [("general.architecture", "whisper"), ("general.name", name)]
    out = b"GGUF" + struct.pack("<IQQ", 3, 0, len(kv))
    for k, v in kv:
        out += text(k) + struct.pack("<I", 8) + text(v)
    return out + b"\0" * (200 * 1024 - len(out))


CONTENT = {"/e2e/voice/resolve/main/voice.gguf": gguf("Voice"), "/e2e/slow/resolve/main/slow.gguf": gguf("Slow")}
RELEASE = threading.Event()  # ends the stalled replies
SEEN = []


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = CONTENT.get(self.path)
        if body is None:
            self.send_error(404)
            return
        rng = self.headers.get("Range", "")
        first, last = byte_range(rng, len(body))
        SEEN.append((self.path, rng))
        part = body[first:last + 1]
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
        self.send_header("Content-Length", str(len(part)))
        self.send_header("ETag", '"etag-' + self.path.split("/")[2] + '"')
        self.send_header("X-Repo-Commit", "c2")
        self.end_headers()
        if "slow" in self.path and last > 0:
            self.wfile.write(part[:1000])
            self.wfile.flush()
            RELEASE.wait(30)
            return
        self.wfile.write(part)


def seed_hub(repo, file, data):
    folder = os.path.join(HUB, "models--e2e--" + repo)
    for sub in ("refs", "blobs", "snapshots/c1"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    with open(os.path.join(folder, "refs", "main"), "w") as f:
        f.write("c1")
    with open(os.path.join(folder, "blobs", "b1"), "wb") as f:
        f.write(data)
    os.symlink("../../blobs/b1", os.path.join(folder, "snapshots", "c1", file))
    return folder

# The reply as the page receives it, serialised in the page so its key order survives.
INVOKE_TEXT = """
const [cmd, args, done] = arguments;
window.__MURVELLE_IPC__.invoke(cmd, args).then((v) => done(JSON.stringify(v)), (e) => done("error: " + e));
"""


def seed():
    os.makedirs(MODELS, exist_ok=True)
    with open(os.path.join(MODELS, "ggml-small.bin"), "wb") as f:
        f.write(b"weights")
    with open(os.path.join(MODELS, "ggml-small.bin.partial"), "wb") as f:
        f.write(b"stale")
    with open(os.path.join(MODELS, "my-voice.bin"), "wb") as f:
        f.write(b"custom")


def main():
    binary = os.path.realpath(sys.argv[1])
    seed()
    voice_repo = seed_hub("voice", "voice.gguf", b"old voice")
    slow_repo = seed_hub("slow", "slow.gguf", b"old slow")
    # Valid GGUF files, so discovery lists them as models.
    for repo, file in ((voice_repo, "voice.gguf"), (slow_repo, "slow.gguf")):
        with open(os.path.join(repo, "blobs", "b1"), "wb") as f:
            f.write(gguf("Seeded"))
    hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
    hub.daemon_threads = True
    threading.Thread(target=hub.serve_forever, daemon=True).start()
    os.environ["HF_HOME"] = HF_HOME
    os.environ["HF_ENDPOINT"] = f"http://127.0.0.1:{hub.server_address[1]}"

    def body(invoke, check, session):
        listeners = "".join(f"ipc.listen('{e}', (p) => window.__models.push(['{e}', JSON.stringify(p)]));"
                            for e in EVENTS)
        session.run_sync("window.__models = []; const ipc = window.__MURVELLE_IPC__;" + listeners + "return true;")

        def events_until(count, seconds=10):
            deadline = time.monotonic() + seconds
            got = []
            while time.monotonic() < deadline:
                got = session.run_sync("return window.__models;") or []
                if len(got) >= count:
                    break
                time.sleep(0.1)
            return [tuple(e) for e in got]

        ok, models = invoke("get_available_models", {})
        custom = [m["id"] for m in models if m["filename"] == "my-voice.bin"] if ok else []
        check("custom model listed", len(custom) == 1, repr(custom))
        custom_id = custom[0] if custom else "my-voice"

        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": "nope"}])
        check("unknown id refused", text == "error: Model not found: nope", repr(text))
        got = events_until(1)
        check("failure event, keys in order", got[:1] == [("model-download-failed",
                                                          '{"error":"Model not found: nope","model_id":"nope"}')],
              repr(got))

        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": custom_id}])
        check("custom model has no source", text == "error: No download source for model", repr(text))

        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": "small"}])
        check("present model: null", text == "null", repr(text))
        check("stale partial removed", not os.path.exists(os.path.join(MODELS, "ggml-small.bin.partial")))
        check("model file kept", os.path.exists(os.path.join(MODELS, "ggml-small.bin")))

        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": 7}])
        check("bad argument refused", text.startswith("error: invalid args `modelId` for command `download_model`: "),
              repr(text))

        text = session.run_async(INVOKE_TEXT, ["cancel_download", {"modelId": "small"}])
        check("cancel without a download: null", text == "null", repr(text))
        got = events_until(3)
        check("events so far", got == [("model-download-failed", '{"error":"Model not found: nope","model_id":"nope"}'),
                                       ("model-download-failed",
                                        json.dumps({"error": "No download source for model", "model_id": custom_id},
                                                   separators=(",", ":"))),
                                       ("model-download-cancelled", '"small"')], repr(got))

        text = session.run_async(INVOKE_TEXT, ["delete_model", {"modelId": custom_id}])
        check("custom model deleted", text == "null", repr(text))
        check("custom file gone", not os.path.exists(os.path.join(MODELS, "my-voice.bin")))
        ok, models = invoke("get_available_models", {})
        check("custom model unlisted", ok and all(m["id"] != custom_id for m in models))

        text = session.run_async(INVOKE_TEXT, ["delete_model", {"modelId": "small"}])
        check("built-in model deleted", text == "null", repr(text))
        check("built-in file gone", not os.path.exists(os.path.join(MODELS, "ggml-small.bin")))
        ok, info = invoke("get_model_info", {"modelId": "small"})
        check("built-in model listed, not downloaded", ok and info and not info["is_downloaded"], repr(info)[:200])
        got = events_until(5)
        check("deletion events", got[3:] == [("model-deleted", json.dumps(custom_id)), ("model-deleted", '"small"')],
              repr(got))

        text = session.run_async(INVOKE_TEXT, ["delete_model", {"modelId": "small"}])
        check("nothing left to delete", text == "error: No model files found to delete", repr(text))

        # The hub cache.
        ok, info = invoke("get_model_info", {"modelId": VOICE_ID})
        check("hub model discovered", ok and info and info["is_downloaded"], repr(info)[:200])
        text = session.run_async(INVOKE_TEXT, ["delete_model", {"modelId": VOICE_ID}])
        check("hub model deleted", text == "null", repr(text))
        check("its repository gone", not os.path.exists(voice_repo))
        check("the other repository kept", os.path.islink(os.path.join(slow_repo, "snapshots", "c1", "slow.gguf")))
        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": VOICE_ID}])
        check("hub model downloaded again", text == "null", repr(text))
        entry = os.path.join(voice_repo, "snapshots", "c2", "voice.gguf")
        with open(entry, "rb") if os.path.exists(entry) else open(os.devnull, "rb") as f:
            check("snapshot link to the fetched blob", os.path.islink(entry) and f.read() == CONTENT[
                "/e2e/voice/resolve/main/voice.gguf"])
        with open(os.path.join(voice_repo, "refs", "main")) if os.path.exists(voice_repo) else open(os.devnull) as f:
            check("ref names the new commit", f.read() == "c2")
        ok, info = invoke("get_model_info", {"modelId": VOICE_ID})
        check("hub model downloaded", ok and info and info["is_downloaded"] and not info["is_downloading"],
              repr(info)[:200])
        got = events_until(7)
        check("hub events", got[5:] == [("model-deleted", json.dumps(VOICE_ID)),
                                         ("model-download-complete", json.dumps(VOICE_ID))], repr(got[5:]))

        text = session.run_async(INVOKE_TEXT, ["delete_model", {"modelId": SLOW_ID}])
        check("slow model deleted", text == "null", repr(text))
        session.run_sync("window.__slow = undefined; window.__MURVELLE_IPC__.invoke('download_model', "
                         f"{{modelId: '{SLOW_ID}'}}).then((v) => window.__slow = JSON.stringify(v), "
                         "(e) => window.__slow = 'error: ' + e); return true;")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and not any("slow" in p and r != "bytes=0-0" for p, r in SEEN):
            time.sleep(0.05)
        check("slow data requested", any("slow" in p and r != "bytes=0-0" for p, r in SEEN), repr(SEEN))
        ok, info = invoke("get_model_info", {"modelId": SLOW_ID})
        check("slow model downloading", ok and info and info["is_downloading"], repr(info)[:200])
        text = session.run_async(INVOKE_TEXT, ["download_model", {"modelId": SLOW_ID}])
        check("second click ignored", text == "null", repr(text))
        text = session.run_async(INVOKE_TEXT, ["cancel_download", {"modelId": SLOW_ID}])
        check("cancel: null", text == "null", repr(text))
        deadline = time.monotonic() + 15
        reply = None
        while time.monotonic() < deadline and reply is None:
            reply = session.run_sync("return window.__slow === undefined ? null : window.__slow;")
            time.sleep(0.05)
        check("cancelled download resolves null", reply == "null", repr(reply))
        ok, info = invoke("get_model_info", {"modelId": SLOW_ID})
        check("slow model idle, not downloaded", ok and info and not info["is_downloading"] and not info["is_downloaded"],
              repr(info)[:200])
        got = events_until(9)
        check("cancel events", got[7:] == [("model-deleted", json.dumps(SLOW_ID)),
                                           ("model-download-cancelled", json.dumps(SLOW_ID))], repr(got[7:]))
        RELEASE.set()

        with open(os.path.join(MODELS, "fresh-voice.gguf"), "wb") as f:
            f.write(gguf("Fresh Voice"))
        text = session.run_async(INVOKE_TEXT, ["rescan_local_models", {}])
        check("rescan: null", text == "null", repr(text))
        ok, models = invoke("get_available_models", {})
        check("rescan finds the new file", ok and any(m["filename"] == "fresh-voice.gguf" for m in models))
        check("rescan keeps the others", ok and any(m["id"] == VOICE_ID for m in models))
        got = events_until(10)
        check("rescan event", got[9:] == [("models-updated", "null")], repr(got[9:]))

    try:
        return report(drive(binary, body))
    finally:
        RELEASE.set()
        hub.shutdown()


if __name__ == "__main__":
    sys.exit(main())
