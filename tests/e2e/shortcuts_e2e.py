#!/usr/bin/env python3
"""The shortcuts of the real program on X11 (run under with_xvfb.sh).

Usage: shortcuts_e2e.py BINARY PASTE_TARGET
After the window's bridge sends initialize_shortcuts, ctrl+space typed by xdotool (XTest)
reaches the key hook: the log records the binding's press and release, and the focused
window gets Control but never the space, also under NumLock and CapsLock; a plain space
still reaches it; a one-second hold is one press and one release. Key recording reports real
keys as "tovik-keys-event" while ctrl+space reaches the focus and starts nothing; the keyboard
diagnostics answer their constant status and fixed error before and after start-up. Switched
to the desktop's global shortcuts, the binding fires as "control+Space" under every lock state.
Ends with the line "N passed, N failed".
"""
import json
import os
import subprocess
import sys
import threading
import time
from queue import Empty, Queue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_text, report, wait_for  # noqa: E402

SPACE, CONTROL_L, MARKER = "space", "Control_L", "F12"
EVENT = "tovik-keys event: binding=transcribe, hotkey=ctrl+space, state="
SHELL_EVENT = "Shell shortcut event: binding=transcribe, shortcut=control+Space, state="
SECURE_INPUT = ('{"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,'
                '"fallback_active":false,"covered_bindings":[],"degraded_bindings":[],'
                '"uncovered_bindings":[],"recorder_blocked":false}')
NOT_MACOS = "The keyboard diagnostic is only supported on macOS"
# Left Ctrl, space, then both released, as the recording reports them.
RECORDED = ['{"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"}',
            '{"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"ctrl_left+space"}',
            '{"modifiers":[],"key":"space","is_key_down":false,"hotkey_string":"ctrl_left+space"}',
            '{"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""}']
# The reply's JSON text as the page has it, so key order counts.
INVOKE_TEXT = """
const [cmd, args, done] = arguments;
window.__MURVELLE_IPC__.invoke(cmd, args).then((v) => done("ok " + JSON.stringify(v)),
                                               (e) => done("error " + e));
"""


def main():
    binary, target_bin = sys.argv[1], sys.argv[2]

    def body(invoke, check, session):
        def diagnostics(when):
            got = session.run_async(INVOKE_TEXT, ["get_secure_input_status", {}])
            check(f"secure input status {when}", got == "ok " + SECURE_INPUT, got)
            for args in [{}, {"durationSecs": 2}]:
                got = session.run_async(INVOKE_TEXT, ["run_keyboard_diagnostic", args])
                check(f"keyboard diagnostic {args} {when}", got == "error " + NOT_MACOS, got)

        ok, value = invoke("set_log_level", {"level": "trace"})
        check("trace logging", ok, value)
        diagnostics("before start-up")
        ok, value = invoke("initialize_shortcuts", {})
        check("initialize_shortcuts answers", ok, value)
        check("the key hook implementation came up", "Failed to" not in log_text(), log_text()[-2000:])

        target = subprocess.Popen([target_bin], stdout=subprocess.PIPE, text=True)
        queue = Queue()
        threading.Thread(target=lambda: [queue.put(l) for l in target.stdout] + [queue.put("")],
                         daemon=True).start()
        lines = []

        def read_until(marker):
            # The target prints one line per key press; a marker key ends each round.
            while True:
                try:
                    line = queue.get(timeout=10)
                except Empty:
                    return False
                if not line:
                    return False
                lines.append(line.split())
                if line.startswith("press") and line.split()[1] == marker:
                    return True

        try:
            time.sleep(0.5)  # mapped and focused
            def lock_rounds(event, label):
                # ctrl+space under each lock state, then a plain space; returns the presses made.
                presses = 0
                for locks in ["", "Num_Lock", "Num_Lock Caps_Lock"]:
                    if locks:
                        subprocess.run(["xdotool", "key"] + locks.split(), check=True)
                    del lines[:]
                    subprocess.run(["xdotool", "key", "ctrl+space", "F12"], check=True)
                    read_until(MARKER)
                    keysyms = [l[1] for l in lines if l[0] == "press"]
                    presses += 1
                    check(f"{label}ctrl+space with locks [{locks}] is kept from the focus",
                          SPACE not in keysyms and CONTROL_L in keysyms, keysyms)
                    check(f"{label}ctrl+space with locks [{locks}] reaches the binding",
                          wait_for(lambda: log_text().count(event + "Released") >= presses)
                          and log_text().count(event + "Pressed") == presses, log_text()[-1500:])
                    if locks:
                        subprocess.run(["xdotool", "key"] + locks.split(), check=True)
                del lines[:]
                subprocess.run(["xdotool", "key", "space", "F12"], check=True)
                read_until(MARKER)
                check(f"{label}a plain space reaches the focus", SPACE in [l[1] for l in lines if l[0] == "press"],
                      lines)
                return presses

            presses = lock_rounds(EVENT, "")

            before = log_text().count(EVENT + "Pressed")
            subprocess.run(["xdotool", "keydown", "ctrl+space", "sleep", "1", "keyup", "ctrl+space"], check=True)
            wait_for(lambda: log_text().count(EVENT + "Released") >= presses + 1)
            check("a held chord is one press and one release",
                  log_text().count(EVENT + "Pressed") == before + 1
                  and log_text().count(EVENT + "Released") == presses + 1, log_text()[-1500:])

            # Key recording: its own listener sees the real keys; the bindings are off meanwhile.
            session.run_sync("window.__keys = []; window.__MURVELLE_IPC__.listen('tovik-keys-event', "
                             "(p) => window.__keys.push(JSON.stringify(p))); return true;")
            ok, value = invoke("start_tovik_keys_recording", {"bindingId": "transcribe"})
            check("start_tovik_keys_recording answers", ok, value)
            pressed = log_text().count(EVENT + "Pressed")
            del lines[:]
            subprocess.run(["xdotool", "keydown", "Control_L", "keydown", "space", "keyup", "space",
                            "keyup", "Control_L", "key", "F12"], check=True)
            read_until(MARKER)
            keysyms = [l[1] for l in lines if l[0] == "press"]
            check("while recording ctrl+space reaches the focus", SPACE in keysyms and CONTROL_L in keysyms, keysyms)
            wait_for(lambda: len(session.run_sync("return window.__keys;")) >= len(RECORDED) + 2)
            recorded = session.run_sync("return window.__keys;")
            check("the recording reports left Ctrl, space and their releases", recorded[:len(RECORDED)] == RECORDED,
                  json.dumps(recorded))
            check("while recording ctrl+space starts nothing", log_text().count(EVENT + "Pressed") == pressed,
                  log_text()[-1500:])
            ok, value = invoke("start_tovik_keys_recording", {"bindingId": "transcribe"})
            check("a second recording start is refused", not ok and value == "Already recording", value)
            ok, value = invoke("stop_tovik_keys_recording", {})
            check("stop_tovik_keys_recording answers", ok, value)
            count = len(session.run_sync("return window.__keys;"))
            del lines[:]
            subprocess.run(["xdotool", "key", "ctrl+space", "F12"], check=True)
            read_until(MARKER)
            check("after the recording the binding is back",
                  wait_for(lambda: log_text().count(EVENT + "Pressed") == pressed + 1)
                  and SPACE not in [l[1] for l in lines if l[0] == "press"], lines)
            check("after the recording no key is reported", len(session.run_sync("return window.__keys;")) == count,
                  session.run_sync("return window.__keys;"))
            check("no key event is logged", "hotkey_string" not in log_text(), log_text()[-1500:])
            diagnostics("after start-up")

            # The same binding through the desktop's global shortcuts.
            ok, value = invoke("change_keyboard_implementation_setting", {"implementation": "shell_shortcuts"})
            check("switched to shell_shortcuts", ok, value)
            lock_rounds(SHELL_EVENT, "shell: ")
        finally:
            target.terminate()
            target.wait()

    return report(drive(binary, body, prefix="murvelle-shortcuts."))


if __name__ == "__main__":
    sys.exit(main())
