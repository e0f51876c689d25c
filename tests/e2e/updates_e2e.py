#!/usr/bin/env python3
"""The footer's update check and the restart of the real program (run under with_xvfb.sh).

Usage: updates_e2e.py BINARY ARTIFACT_DIR
A loopback HTTPS update service with a test authority (made here with openssl) stands in for the
configured one through MURVELLE_UPDATE_ENDPOINT and SSL_CERT_FILE. Its manifest 1.2.0 makes the
footer read "Update available" at start and a click opens the manual-update dialog (nothing is
downloaded); then 1.1.1 on a manual check reads "Up to date", the service gone reads "Update
failed, click to retry" and checks turned off read "Update Checking Disabled". Last, the page's
restart: the program runs again in the same process (every old thread gone), its page checks
again, and it holds the instance: a second start hands over. Ends with the line "N passed, N failed".
"""
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_has, log_text, report, send_json, wait_for as poll  # noqa: E402
from ui_window_e2e import screenshot, seed, wait_for  # noqa: E402
from webdriver_check import WebDriverError  # noqa: E402

PATH, QUERY = "/api/updates/latest.json", "key=8B7079A9E24C9690"
LABEL = "const c = document.querySelector('[data-testid=update-control]'); return c && c.innerText.trim();"
LABEL_IS = "const c = document.querySelector('[data-testid=update-control]'); return !!c && c.innerText.trim() === arguments[0];"
MANIFEST = {"body": b"", "asked": []}


class Service(BaseHTTPRequestHandler):
    def do_GET(self):
        MANIFEST["asked"].append(self.path)
        body = MANIFEST["body"] if self.path.split("?")[0] == PATH else b""
        send_json(self, 200 if body else 404, body)

    def log_message(self, *args):
        pass


def offer(version):
    MANIFEST["body"] = json.dumps({"version": version, "notes": f"Murvelle {version}", "pub_date": "2026-12-01T10:00:00Z"}).encode()


def certificates(folder):
    """A test authority and a leaf for 127.0.0.1 that it signed: (ca, leaf, key)."""
    ca, ca_key, leaf, key = (os.path.join(folder, n) for n in ("ca.pem", "ca.key", "leaf.pem", "leaf.key"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Murvelle Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                   check=True, capture_output=True)
    csr = os.path.join(folder, "leaf.csr")
    subprocess.run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    ext = os.path.join(folder, "leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", leaf,
                    "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return ca, leaf, key


def program_pid(binary):
    """The pid of BINARY running with this test's HOME, or None."""
    exe, home = os.path.realpath(binary), f"HOME={os.environ['HOME']}".encode()
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == exe:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if home in f.read().split(b"\0"):
                        return int(entry)
        except OSError:
            continue
    return None


def zombies(pid):
    """Children of PID that ended and were never collected."""
    r = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid=,stat=,comm="], capture_output=True, text=True)
    return [line.strip() for line in r.stdout.splitlines() if line.split()[1].startswith("Z")]


def threads(pid):
    try:
        return {int(t) for t in os.listdir(f"/proc/{pid}/task")}
    except (OSError, TypeError):
        return set()


def main():
    binary, artifacts = sys.argv[1], sys.argv[2]
    folder = tempfile.mkdtemp(prefix="murvelle-updates.")
    ca, leaf, key = certificates(folder)
    service = ThreadingHTTPServer(("127.0.0.1", 0), Service)
    service.daemon_threads = True
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(leaf, key)
    service.socket = tls.wrap_socket(service.socket, server_side=True)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    os.environ["MURVELLE_UPDATE_ENDPOINT"] = f"https://127.0.0.1:{service.server_address[1]}{PATH}?{QUERY}"
    os.environ["SSL_CERT_FILE"] = ca

    def updates(invoke, check, session):
        check("manifest 1.2.0: the footer reads Update available", wait_for(session, LABEL_IS, 20, ["Update available"]),
              repr(session.run_sync(LABEL)))
        check("the configured address is asked with its key", f"{PATH}?{QUERY}" in MANIFEST["asked"], repr(MANIFEST["asked"]))
        session.run_sync("document.querySelector('[data-testid=update-control] button').click();")
        title = wait_for(session, "const d = document.querySelector('[role=dialog]'); return d && d.innerText;", 5)
        check("a click opens the manual update dialog", title and "Manual update required" in title, repr(title))
        check("an installed copy is pointed to the download page, not to a portable folder",
              title and "package manager" in title and "Data/" not in title, repr(title))
        screenshot(session, artifacts, "update-manual")
        session.run_sync("for (const b of document.querySelectorAll('[role=dialog] button')) if (b.textContent === 'Close') { b.click(); break; }")
        ok, value = invoke("plugin:updater|download", {"rid": 1})
        check("nothing is downloaded", not ok and "cannot be installed by this build" in value, repr(value))

        offer("1.1.1")
        invoke("trigger_update_check", {})
        check("manifest 1.1.1 on a manual check: Up to date", wait_for(session, LABEL_IS, 10, ["Up to date"]),
              repr(session.run_sync(LABEL)))

        service.shutdown()
        service.server_close()
        invoke("trigger_update_check", {})
        check("the service gone: Update failed, click to retry", wait_for(session, LABEL_IS, 20, ["Update failed, click to retry"]),
              repr(session.run_sync(LABEL)))
        screenshot(session, artifacts, "update-failed")

        invoke("change_update_checks_setting", {"enabled": False})
        check("checks off: Update Checking Disabled", wait_for(session, LABEL_IS, 10, ["Update Checking Disabled"]),
              repr(session.run_sync(LABEL)))
        invoke("change_update_checks_setting", {"enabled": True})

        # The restart keeps the process id: the new program replaces every thread of the old one,
        # and its page checks again at start (into the log, the service being gone).
        pid = program_pid(binary)
        before = threads(pid)
        checks = log_text().count("murvelle_lib::updater")
        check("the program is found before the restart", pid and len(before) > 1, repr(pid))
        try:
            session.run_sync("window.__MURVELLE_IPC__.invoke('plugin:process|restart', {}); return true;")
        except WebDriverError:
            pass  # the page may be gone before the driver hears back
        replaced = poll(lambda: (lambda now: len(now) > 1 and not (now & (before - {pid})))(threads(pid)), 30)
        check("restart: every thread of the old program is gone and the new one runs", replaced,
              f"before {sorted(before)}, now {sorted(threads(pid))}")
        check("the restart is logged", log_has("Restart asked for by the main window", 5))
        check("the new program's page checks for updates", poll(lambda: log_text().count("murvelle_lib::updater") > checks, 30))
        try:
            second = subprocess.run([binary], capture_output=True, text=True, timeout=30,
                                    env={k: v for k, v in os.environ.items() if k != "MURVELLE_AUTOMATION"})
            handed, detail = second.returncode == 0, f"exit {second.returncode}: {second.stderr[-300:]}"
        except subprocess.TimeoutExpired:
            handed, detail = False, "the second start ran on as an instance of its own"
        check("the restarted program holds the instance: a second start hands over and ends", handed, detail)
        check("no helper of the old program is left behind as a zombie", not zombies(pid), repr(zombies(pid)))

    seed({"onboarding_completed": True, "update_checks_enabled": True, "whats_new_last_seen_version": "1.1.1",
          "audio_feedback": False})
    offer("1.2.0")
    return report(drive(binary, updates, prefix="murvelle-updates."))


if __name__ == "__main__":
    sys.exit(main())
