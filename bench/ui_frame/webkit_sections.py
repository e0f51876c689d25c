#!/usr/bin/env python3
"""Section figures of the real program's window in WebKit (run under tests/e2e/with_xvfb.sh).

Usage: webkit_sections.py BINARY
With a history of 100,000 dictations: each section chosen in the sidebar to its content painted
(median of 5), the first and the next history page through the page bridge (median of 5), and the
proportional set size of the run's web process (both pages) after each of three rounds of all sections.
Prints one line per figure.
"""
import os
import sqlite3
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../tests/e2e"))
from app_driver import drive  # noqa: E402
from ui_window_e2e import DATA, seed, wait_for  # noqa: E402

DB = os.path.join(DATA, "history.db")
SECTIONS = {"General": "Microphone", "History": "dictation 100000", "Models": "Downloaded Models", "Advanced": "Paste Method",
            "Files": "File Transcriptions", "Debug": "Live Logs", "About": "Application Language"}

CHOOSE = """
const [label, text, done] = arguments;
const button = Array.from(document.querySelectorAll('nav button')).find((b) => b.textContent === label);
const t0 = performance.now();
button.click();
const wait = () => document.querySelector('main').innerText.includes(text)
  ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(wait);
wait();
"""
PAGE = """
const [cursor, done] = arguments;
const t0 = performance.now();
window.__MURVELLE_IPC__.invoke('get_history_entries', { cursor, limit: 30 }).then(() => done(performance.now() - t0), (e) => done(String(e)));
"""


def web_process_pss_mib():
    """The largest proportional set size among this run's WebKitWebProcess children (they share
    the HOME the run was given): the process of both pages, the main window's and the overlay's.
    Other runs on the machine are not counted."""
    best = 0
    home = f"HOME={os.environ['HOME']}".encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if "WebKitWebProces" not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if home not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        best = max(best, int(line.split()[1]))
        except OSError:
            continue
    return best / 1024


def main():
    binary = os.path.realpath(sys.argv[1])
    base = {"onboarding_completed": True, "debug_mode": True, "whats_new_last_seen_version": "1.1.1", "update_checks_enabled": False}
    seed(base)
    drive(binary, lambda invoke, check, session: wait_for(session, "return !!document.querySelector('nav');", 15), prefix="murvelle-bench.")
    with sqlite3.connect(DB) as c:
        c.executemany("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, source) VALUES (?, ?, ?, ?, 'microphone')",
                      ((f"r{i}.wav", 1767225600 + i, f"Recording {i}", f"dictation {i}") for i in range(1, 100001)))
    seed(base)

    def body(invoke, check, session):
        wait_for(session, "return !!document.querySelector('nav');", 15)
        rounds = []
        for _ in range(3):
            for label, text in SECTIONS.items():
                times = []
                for _ in range(5):
                    other = "About" if label != "About" else "General"
                    session.run_async(CHOOSE, [other, SECTIONS[other]])
                    times.append(session.run_async(CHOOSE, [label, text]))
                if not rounds:
                    print(f"section {label} chosen -> content painted: median of 5 {statistics.median(times):.1f} ms")
            rounds.append(web_process_pss_mib())
        first = [session.run_async(PAGE, [None]) for _ in range(5)]
        cursor = 100000 - 29
        following = [session.run_async(PAGE, [cursor]) for _ in range(5)]
        print(f"history of 100,000: first page median of 5 {statistics.median(first):.1f} ms, next page {statistics.median(following):.1f} ms")
        print("web process (main and overlay pages) PSS after each round of all sections: " + ", ".join(f"{r:.1f}" for r in rounds) + " MiB")

    drive(binary, body, prefix="murvelle-bench.")


if __name__ == "__main__":
    main()
