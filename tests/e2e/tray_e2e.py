"""The real program's tray on a private session bus with a test StatusNotifierWatcher and
LANGUAGE=de: title, icon, menu rows, "Einstellungen..." maps the main window, "Beenden"
exits 0. Then a run without a session bus still starts and shows its window."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from status_notifier_watcher import Watcher, rows  # noqa: E402

EXPECTED = [
    "Murvelle v1.1.1 (disabled)", "–", "Letzte Transkription kopieren", "–", "Modell",
    "Modell entladen (disabled)", "–", "Einstellungen...", "Nach Updates suchen...", "–", "Beenden",
]


def visible_main_window():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murvelle$"], capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def wait(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.1)
    raise AssertionError("timed out: " + what)


def start(binary, home, extra_env=None, args=()):
    env = dict(os.environ, HOME=home, LANGUAGE="de", LANG="de_DE.UTF-8", **(extra_env or {}))
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    return subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    binary = sys.argv[1]
    failures = []

    def check(cond, message):
        if not cond:
            failures.append(message)
            print("FAIL:", message)

    watcher = Watcher()
    with tempfile.TemporaryDirectory() as home:
        proc = start(binary, home, args=["--start-hidden"])
        try:
            item = watcher.wait_item()
            check(watcher.prop(item, "Title") == "Murvelle v1.1.1", "title: %r" % watcher.prop(item, "Title"))
            icon = watcher.prop(item, "IconName")
            check(os.path.basename(icon) in ("tray_idle.png", "tray_idle_dark.png") or icon in ("tray_idle", "tray_idle_dark"),
                  "icon: %r" % icon)
            # The first menu arrives with the first apply.
            got = []

            def menu_ready():
                nonlocal got
                got = [r for r in rows(watcher.layout(item)[1]) if r[0] == 0]
                return len(got) == len(EXPECTED)
            wait(menu_ready, 20, "menu rows")
            texts = [r[1] for r in got]
            check(texts == EXPECTED, "rows: %r" % texts)
            check(not visible_main_window(), "a hidden start with a tray keeps the window hidden")
            ids = {r[1]: r[2] for r in got}
            watcher.click(item, ids["Einstellungen..."])
            wait(visible_main_window, 20, "main window mapped")
            watcher.click(item, ids["Beenden"])
            code = proc.wait(20)
            check(code == 0, "exit code %r" % code)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            out = proc.stdout.read()
            if failures:
                print(out)

    # No session bus: no tray this run, and a hidden start shows the window.
    with tempfile.TemporaryDirectory() as home:
        proc = start(binary, home, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}, ["--start-hidden"])
        try:
            wait(visible_main_window, 30, "window of a start without a bus")
        except AssertionError as e:
            failures.append(str(e))
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            out = proc.stdout.read()
            check("No tray icon this run: no session bus" in out, "no-bus log line missing")
            if failures:
                print(out)

    print("%d passed, %d failed" % (2 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
