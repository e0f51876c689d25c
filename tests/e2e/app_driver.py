"""Drives the real program under WebKitWebDriver for the window checks of one area.

drive() starts BINARY with a fresh automation session, waits for the page's bridge, runs
body(invoke, check, session) and stops everything it started; report() prints the results
and ends with the line "N passed, N failed". log_text() reads the program's log file,
wait_for() polls a condition and answer_native() answers a native dialog with keys.
"""
import os
import subprocess
import tempfile
import time

from webdriver_check import DRIVER, INVOKE, Session, WebDriverError, free_port, stop_all

LOG = os.path.join(os.environ.get("HOME", ""), ".local/share/com.ostrel58.murvelle/logs/murvelle.log")


def log_text():
    try:
        with open(LOG, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def log_has(text, seconds=10):
    """Whether the program's log holds `text` within `seconds`."""
    return bool(wait_for(lambda: text in log_text(), seconds))


def wait_for(predicate, seconds=10):
    """The predicate's first true value within `seconds`, else its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()


def byte_range(header, size):
    """(first, last) of a "bytes=a-b" Range header over `size` bytes; the whole body without one."""
    first, last = 0, size - 1
    if header.startswith("bytes="):
        a, _, b = header[6:].partition("-")
        first, last = int(a), min(int(b) if b else size - 1, size - 1)
    return first, last


def send_json(handler, status, body):
    """Answers a loopback request of an http.server handler with a JSON body (bytes)."""
    handler.send_response(status)
    handler.send_header("content-type", "application/json")
    handler.send_header("content-length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def native_window(title):
    """The newest visible X window named exactly `title`, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"],
                       capture_output=True, text=True)
    ids = r.stdout.split() if r.returncode == 0 else []
    return ids[-1] if ids else None


def answer_native(title, keys, typed=None, seconds=15):
    """Waits for the native dialog `title`, presses `keys` ("TYPE" types `typed`) and presses
    the last one again until the dialog goes. Returns (shown, gone)."""
    window = wait_for(lambda: native_window(title), seconds)
    if not window:
        return False, False
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
    *first, last = keys
    for key in first:
        if key == "TYPE":
            subprocess.run(["xdotool", "type", "--delay", "20", typed], capture_output=True)
        else:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], capture_output=True)
    # The file chooser drops a Return that comes while its entry still reads a typed folder,
    # so the answering key is pressed again until the dialog goes; a spare press lands in the
    # main page, which has nothing bound to these keys.
    # A heavily loaded machine can take seconds to close it.
    for _ in range(10):
        subprocess.run(["xdotool", "key", "--clearmodifiers", last], capture_output=True)
        if wait_for(lambda: native_window(title) is None, 4):
            return True, True
    return True, False


def drive(binary, body, prefix="murvelle-e2e.", stderr=None):
    """Starts BINARY under WebKitWebDriver, waits for the bridge, runs body(invoke, check, session)
    and stops everything it started. Returns the results as (label, ok, detail). With STDERR (a
    path) the program's standard error, and its web processes', is appended there."""
    work = tempfile.mkdtemp(prefix=prefix)
    wrapper, pid_file = os.path.join(work, "browser.sh"), os.path.join(work, "app.pid")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"echo $$ > '{pid_file}'\n"
                'for a in "$@"; do shift; [ "$a" = "--automation" ] || set -- "$@" "$a"; done\n'
                "export MURVELLE_AUTOMATION=1\n"
                f"exec '{binary}' \"$@\"" + (f" 2>>'{stderr}'" if stderr else "") + "\n")
    os.chmod(wrapper, 0o755)
    results = []

    def check(label, ok, detail=""):
        results.append((label, bool(ok), detail))

    port = free_port()
    log = open(os.path.join(work, "driver.log"), "wb")
    driver = subprocess.Popen([DRIVER, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT)
    session = Session(port)

    def invoke(cmd, args):
        got = session.run_async(INVOKE, [cmd, args])
        return got["ok"], got["value"]

    try:
        session.wait_ready(time.monotonic() + 15)
        session.start(wrapper)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            state = session.run_sync("return [document.readyState, typeof window.__MURVELLE_IPC__];")
            if state == ["complete", "object"]:
                break
            time.sleep(0.2)
        body(invoke, check, session)
    except (OSError, WebDriverError, KeyError, TypeError) as e:
        check("session", False, str(e))
    finally:
        stop_all(session, driver, pid_file)
        log.close()
        if os.environ.get("E2E_KEEP_LOGS") != "1":
            subprocess.run(["rm", "-rf", work], check=False)
    return results


def report(results):
    passed = sum(ok for _, ok, _ in results)
    for label, ok, detail in results:
        print(("PASS " if ok else "FAIL ") + label + ("" if ok else f": {detail}"))
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if results and passed == len(results) else 1
