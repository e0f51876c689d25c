#!/usr/bin/env python3
"""What the main window's web process keeps over section switches in the real program: SWITCHES
(default 200) real clicks (xdotool) on the sidebar's entries in turn, all of them shown (debug,
post-processing and the cloud source on), each 0.4 s after the last. Samples the
WebKitWebProcess's resident and anonymous memory (VmRSS, RssAnon) every 10 switches from switch 20
(3 s after the click) and 15 s after the window is unmapped, and prints switches 20, 100 and 200,
the growth from switch 20 to the end and RssAnon's least-squares slope over all samples, per
build. Each build is a LABEL=FOLDER pair: the folder holds the
libmurvelle_app.so to run the binary with (the front end is embedded there), so a build before
a change and one after run from the same binary in the same hour. With --burn N, N busy loops
run beside it as a loaded machine (the engine's full collections then come late or not at all).
Usage (under a private X server): tests/e2e/with_xvfb.sh python3 bench/section_memory_bench.py
       BINARY [--switches N] [--burn N] LABEL=FOLDER...
Here (8 shared cores, other builds and tests running), 200 switches, VmRSS then RssAnon in MiB:
the build that drew each section anew at each visit at switch 20 / 100 / 200 / hidden
235.3/84.2, 253.3/102.1, 239.0/87.8, 237.8/86.5 (+3.7 from 20 to 200, a full collection came
after switch 100); with sections kept drawn while hidden 241.0/90.2, 234.3/83.5, 237.5/86.8,
233.3/82.5 (-3.4). With 4 busy loops beside: before 237.1/86.1, 244.6/93.5, 253.3/102.2,
237.7/86.5 (+16.2); after 236.9/86.6, 235.5/85.1, 247.6/97.2, 234.7/84.2 (+10.7, flat to switch
100). What still grows under load is the engine's own: a hidden section is display: none, so each
visit lays its elements out anew, and that memory comes back only now and then. The same build
on another day, 4 busy loops, three runs: +2.4, -0.6 and +5.3 MiB RssAnon from 20 to 200, and
15 s hidden back at or below switch 20 each time; WebKit's memory-pressure settings on the web
context (limit 1000 MB, conservative 0.08, strict 0.5, poll 5 s) gave +1.5 and -0.5, no change.
Dictations with History open are dictation_page_bench.py's (its "history" run, LD_LIBRARY_PATH
naming the build's folder): 50 dictations, web process USS +0.029 MiB per dictation before and
+0.075 after in the same hour, each run within its noise (the after run's last sample alone
moved 1.9 MiB); a hidden section hears no event, so the change does not reach that figure.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive  # noqa: E402
from dictation_page_bench import web_memory_mib  # noqa: E402
from dictation_road_e2e import program_pid  # noqa: E402
from ui_window_e2e import seed, wait_for  # noqa: E402
from window_look_e2e import main_window  # noqa: E402

SHOWN = (20, 100, 200)
EVERY = 10  # a sample every 10 switches from switch 20: one sample is within a collection's noise
SETTLE = 3
BUTTONS = ("return [...document.querySelectorAll('nav button')].map(b => { const r = b.getBoundingClientRect(); "
           "return [b.textContent, r.x + r.width / 2, r.y + r.height / 2]; });")
CURRENT = "return document.querySelector('nav [aria-current=page]')?.textContent ?? null;"


def run(binary, folder, switches):
    os.environ["LD_LIBRARY_PATH"] = folder
    seed({"onboarding_completed": True, "whats_new_last_seen_version": "1.1.1", "debug_mode": True,
          "post_process_enabled": True, "transcription_source": "api"})
    figures = {}

    def body(invoke, check, session):
        check("the sidebar is there", wait_for(session, "return document.querySelectorAll('nav button').length >= 9;", 30))
        time.sleep(2)
        window = main_window()
        buttons = session.run_sync(BUTTONS)
        pid = program_pid(binary, os.environ["HOME"])
        check("the window and the program are found", window and pid)
        if not (window and pid):
            return
        for n in range(1, switches + 1):
            name, x, y = buttons[n % len(buttons)]
            subprocess.run(["xdotool", "mousemove", "--window", window, str(int(x)), str(int(y)), "click", "1"], check=True)
            time.sleep(0.4)
            if n >= 20 and n % EVERY == 0:
                check(f"switch {n} shows {name}", wait_for(session, CURRENT + "", 5) == name)
                time.sleep(SETTLE)
                figures[n] = web_memory_mib(pid)
        subprocess.run(["xdotool", "windowunmap", window], check=True)
        time.sleep(15)
        figures["hidden"] = web_memory_mib(pid)

    results = drive(binary, body, prefix="murvelle-section-memory.")
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {detail}")
    return figures


def slope(figures):
    points = [(n, f[1]) for n, f in figures.items() if n != "hidden"]
    if len(points) < 2:
        return float("nan")
    mx = sum(n for n, _ in points) / len(points)
    my = sum(v for _, v in points) / len(points)
    return 100 * sum((n - mx) * (v - my) for n, v in points) / sum((n - mx) ** 2 for n, _ in points)


def main():
    args = sys.argv[1:]
    binary = os.path.realpath(args.pop(0))
    switches, burn, builds = 200, 0, []
    while args:
        a = args.pop(0)
        if a == "--switches":
            switches = int(args.pop(0))
        elif a == "--burn":
            burn = int(args.pop(0))
        else:
            label, folder = a.split("=", 1)
            builds.append((label, os.path.realpath(folder)))
    burners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(burn)]
    try:
        rows = [(label, run(binary, folder, switches)) for label, folder in builds]
    finally:
        for b in burners:
            b.kill()
            b.wait()
    marks = [n for n in SHOWN if n <= switches]
    print(f"{switches} switches, {burn} busy loops beside; web process VmRSS / RssAnon MiB; the slope is "
          f"RssAnon's least-squares growth per 100 switches over the samples every {EVERY} from switch 20")
    print("build     " + "".join(f"{'switch ' + str(n):>16}" for n in marks) +
          f"{'hidden':>16}{'20 to end':>16}{'slope':>10}")
    for label, f in rows:
        cells = "".join(f"{f[n][0]:>8.1f}/{f[n][1]:<7.1f}" if n in f else f"{'-':>16}" for n in marks + ["hidden"])
        growth = f"{f[marks[-1]][0] - f[20][0]:+8.1f}/{f[marks[-1]][1] - f[20][1]:<+7.1f}" if 20 in f and marks[-1] in f else "-"
        print(f"{label:<10}{cells}{growth:>16}{slope(f):>+10.2f}")


if __name__ == "__main__":
    main()
