#!/usr/bin/env python3
"""Drives a program's main window through WebKitWebDriver and checks the page bridge.

Usage: webdriver_check.py --wrapper PATH --pid-file PATH [checks...]
Checks (any number, run in order):
  --title TEXT                               document.title must equal TEXT
  --invoke CMD ARGS_JSON ok VALUE_JSON       invoke must resolve with VALUE_JSON
  --invoke CMD ARGS_JSON err MESSAGE         invoke must reject with MESSAGE
  --event TRIGGER ARGS_JSON EVENT PAYLOAD    listen to EVENT, invoke TRIGGER (or "-" for none),
                                             an event with PAYLOAD must arrive (JSON, or "*" for
                                             the first one); others on EVENT are passed over
Every run also checks that the page comes from the application's scheme and that the
bridge object exists. Ends with the line "N passed, N failed".
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

DRIVER = os.environ.get("E2E_WEBDRIVER", "/usr/bin/WebKitWebDriver")
URL_PREFIX = os.environ.get("E2E_URL_PREFIX", "murvelle://localhost/")
SCRIPT_TIMEOUT_MS = int(os.environ.get("E2E_SCRIPT_TIMEOUT_MS", "15000"))


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.id = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def wait_ready(self, deadline):
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/status", timeout=2).get("ready") is not None:
                    return
            except (OSError, WebDriverError):
                pass
            time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not come up")

    def start(self, wrapper):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": []}}}}
        value = self.call("POST", "/session", caps, timeout=90)
        self.id = value["sessionId"]
        self.call("POST", f"/session/{self.id}/timeouts", {"script": SCRIPT_TIMEOUT_MS})

    def run_sync(self, script, args=()):
        return self.call("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, args=()):
        return self.call("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)},
                         timeout=SCRIPT_TIMEOUT_MS / 1000 + 30)

    def stop(self):
        if self.id:
            try:
                self.call("DELETE", f"/session/{self.id}", timeout=20)
            except (OSError, WebDriverError):
                pass


INVOKE = """
const [cmd, args, done] = arguments;
window.__MURVELLE_IPC__.invoke(cmd, args).then(
  (v) => done({ ok: true, value: v === undefined ? null : v }),
  (e) => done({ ok: false, value: typeof e === "string" ? e : String(e && e.message || e) }));
"""

EVENT = """
const [trigger, args, event, any, expected, done] = arguments;
const ipc = window.__MURVELLE_IPC__;
// Key order aside, equal JSON values give equal texts.
const canon = (v) => JSON.stringify(v, (k, x) => x && typeof x === "object" && !Array.isArray(x)
  ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x);
const stop = ipc.listen(event, (payload) => {
  const value = payload === undefined ? null : payload;
  if (!any && canon(value) !== canon(expected)) return;  // another record on the same event
  stop();
  done({ ok: true, value });
});
if (trigger !== "-")
  ipc.invoke(trigger, args).catch((e) => { stop(); done({ ok: false, value: "trigger failed: " + e }); });
"""


def parse_checks(argv):
    checks, i = [], 0
    arity = {"--title": 1, "--invoke": 4, "--event": 4}
    while i < len(argv):
        name = argv[i]
        if name not in arity:
            raise SystemExit(f"unknown check: {name}")
        params = argv[i + 1:i + 1 + arity[name]]
        if len(params) != arity[name]:
            raise SystemExit(f"{name} takes {arity[name]} values")
        checks.append((name, params))
        i += 1 + arity[name]
    return checks


def run_check(session, name, params):
    if name == "--title":
        title = session.run_sync("return document.title;")
        return title == params[0], f"title {title!r}"
    if name == "--invoke":
        cmd, args, mode, expected = params
        got = session.run_async(INVOKE, [cmd, json.loads(args)])
        if mode == "ok":
            return got["ok"] and got["value"] == json.loads(expected), f"got {got!r}"
        return (not got["ok"]) and got["value"] == expected, f"got {got!r}"
    trigger, args, event, expected = params
    any_payload = expected == "*"
    wanted = None if any_payload else json.loads(expected)
    got = session.run_async(EVENT, [trigger, json.loads(args), event, any_payload, wanted])
    good = got["ok"] and (expected == "*" or got["value"] == json.loads(expected))
    return good, f"got {got!r}"


def end_process(proc, seconds=10):
    """Asks PROC to end, kills it when it has not within SECONDS, and reaps it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def stop_all(session, driver, pid_file):
    """Ends the session, the driver and the program whose pid the browser wrapper wrote."""
    session.stop()
    end_process(driver)
    try:
        with open(pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--wrapper", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--log", required=True)
    known, rest = parser.parse_known_args()
    checks = parse_checks(rest)

    port = free_port()
    log = open(known.log, "wb")
    driver = subprocess.Popen([DRIVER, f"--port={port}"], stdout=log, stderr=subprocess.STDOUT)
    session = Session(port)
    passed = failed = 0
    try:
        session.wait_ready(time.monotonic() + 15)
        session.start(known.wrapper)
        deadline = time.monotonic() + 30
        state = None
        while time.monotonic() < deadline:
            state = session.run_sync(
                "return [document.readyState, location.href, typeof window.__MURVELLE_IPC__];")
            if state[0] == "complete" and state[2] == "object":
                break
            time.sleep(0.2)
        base = [("page from the application scheme", state is not None and state[1].startswith(URL_PREFIX),
                 f"state {state!r}"),
                ("bridge object present", state is not None and state[2] == "object", f"state {state!r}")]
        results = base
        for name, params in checks:
            try:
                ok, detail = run_check(session, name, params)
            except WebDriverError as e:
                ok, detail = False, f"webdriver error: {e}"
            results.append((f"{name} {' '.join(params)}", ok, detail))
        for label, ok, detail in results:
            print(("PASS " if ok else "FAIL ") + label + ("" if ok else f": {detail}"))
            passed += ok
            failed += not ok
    except (OSError, WebDriverError, KeyError, TypeError) as e:
        print(f"FAIL session: {e}")
        failed += 1
    finally:
        stop_all(session, driver, known.pid_file)
        log.close()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
