#!/usr/bin/env python3
"""The model commands of the real program through its web view (run under with_xvfb.sh).

Usage: model_commands_e2e.py BINARY
Seeds the models folder (a downloaded built-in model with a stale partial file, a custom
model), then through the page's bridge: download_model of an unknown id, of a custom model and
of the present model; cancel_download; delete_model of the custom and the built-in model; with
the replies, the events the page receives and the files left. Ends with "N passed, N failed".
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
MODELS = os.path.join(DATA, "models")
EVENTS = ["model-download-failed", "model-download-cancelled", "model-download-complete", "model-deleted"]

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

    return report(drive(binary, body))


if __name__ == "__main__":
    sys.exit(main())
