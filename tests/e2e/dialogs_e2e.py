#!/usr/bin/env python3
"""The dialog plugin in the real program's main window (run under with_xvfb.sh).

Usage: dialogs_e2e.py BINARY
The page asks with "plugin:dialog|ask" and opens with "plugin:dialog|open" (the options the
Transcribe File button sends); the native dialogs are answered with keys through xdotool: Yes
and No for the question, a typed path and Escape for the file chooser.
Ends with "N passed, N failed".
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import answer_native, drive, report, wait_for  # noqa: E402

# Starts a call without waiting for it; its outcome lands in window.__dialogOutcome.
START = """
const [cmd, args] = arguments;
window.__dialogOutcome = undefined;
window.__MURVELLE_IPC__.invoke(cmd, args).then(
  (v) => { window.__dialogOutcome = { ok: true, value: v === undefined ? null : v }; },
  (e) => { window.__dialogOutcome = { ok: false, value: String(e && e.message || e) }; });
return true;
"""
OUTCOME = "return window.__dialogOutcome === undefined ? null : window.__dialogOutcome;"
OPEN_AUDIO = {"options": {"multiple": False, "directory": False,
                          "filters": [{"name": "Audio Files", "extensions": ["wav", "mp3", "flac"]}]}}


def main():
    binary = os.path.realpath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="murvelle-dialogs-e2e.")
    audio = os.path.join(folder, "take one.wav")
    with open(audio, "wb") as f:
        f.write(b"RIFF")

    def body(invoke, check, session):
        def answer(label, cmd, args, title, keys, typed=None):
            session.run_sync(START, [cmd, args])
            shown, gone = answer_native(title, keys, typed)
            if not shown:
                check(label, False, "no visible window named " + repr(title))
                return None
            check(label + ": the dialog closed", gone, "still shown")
            return wait_for(lambda: session.run_sync(OUTCOME), 30)

        question = {"message": "Delete the model?", "title": "Delete Model", "kind": "warning"}
        got = answer("ask answered Yes", "plugin:dialog|ask", question, "Delete Model", ["alt+y"])
        check("ask answered Yes replies true", got == {"ok": True, "value": True}, repr(got))
        got = answer("ask answered No", "plugin:dialog|ask", question, "Delete Model", ["alt+n"])
        check("ask answered No replies false", got == {"ok": True, "value": False}, repr(got))
        got = answer("open with a typed path", "plugin:dialog|open", OPEN_AUDIO, "Open File",
                     ["ctrl+l", "TYPE", "Return"], typed=audio)
        check("open replies the typed path", got == {"ok": True, "value": audio}, repr(got))
        got = answer("open cancelled", "plugin:dialog|open", OPEN_AUDIO, "Open File", ["Escape"])
        check("open cancelled with Escape replies null", got == {"ok": True, "value": None}, repr(got))

    try:
        return report(drive(binary, body, prefix="murvelle-dialogs-e2e."))
    finally:
        subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    sys.exit(main())
