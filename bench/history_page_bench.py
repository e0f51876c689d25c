#!/usr/bin/env python3
"""History of a lived-in home in the real program: a database of ROWS rows (default 100,000;
one in fifty a file transcription) and recordings of 2 s, 5 min and 60 min on the newest rows.
Prints the seconds from the History button to the first rows, per follow-up page over 20
scrolls to the end its time to paint beside the bridge call for the same 30 rows in the same
moment, early pages beside late ones, the memory (PSS) of the program and its web processes
after the first and the last page, and per recording the seconds from the play press to playing with the peak PSS on the way.
Usage (under a private X server): tests/e2e/with_xvfb.sh python3 bench/history_page_bench.py BINARY [ROWS]
Here (6 shared cores, software rendering), 100,000 rows: open 0.11 s, a page 0.27 s, 412 MiB after
21 pages; playing 5 min 0.57 s at 562 MiB, 60 min 5.0 s at 1.7 GB (with the bytes as a number
array: 1.6 s at 1.2 GB and 19.5 s at 9.8 GB).
"""
import json
import math
import os
import sqlite3
import struct
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive, wait_for  # noqa: E402
from dictation_road_e2e import family_pss_kib, program_pid  # noqa: E402
from window_look_e2e import click_at, main_window  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
TABLE = ("CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
         "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
         "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, "
         "source TEXT NOT NULL DEFAULT 'microphone', post_process_requested BOOLEAN NOT NULL DEFAULT 0)")
WORDS = "the quick brown fox jumps over the lazy dog and then some more words follow".split()
RECORDINGS = [("2 s", 2), ("5 min", 300), ("60 min", 3600)]
ROWS_SHOWN = "return document.querySelectorAll('main li').length || null;"
PAGES = 20
TO_END = "const m = document.querySelector('main'); m.scrollTop = m.scrollHeight; return 1;"
# One further page as the user gets it: from the scroll to the end until its first rows are
# painted; then, in the same moment, the bridge call for the 30 rows after the last one shown.
# Milliseconds on the page's clock (whole milliseconds in WebKit).
PAGE = """
const done = arguments[arguments.length - 1];
const m = document.querySelector('main');
const last = () => { const l = [...document.querySelectorAll('main li')].pop(); return l ? Number(l.getAttribute('aria-posinset')) : 0; };
const before = last();
const t = performance.now();
m.scrollTop = m.scrollHeight;
const limit = t + 30000;
const wait = () => requestAnimationFrame(() => {
  if (last() > before) return requestAnimationFrame(async () => {
    const page = performance.now() - t;
    const text = [...document.querySelectorAll('main li p')].pop().textContent;
    const cursor = Number(text.slice(text.lastIndexOf('#') + 1));
    const b = performance.now();
    await window.__MURVELLE_IPC__.invoke("get_history_entries", {cursor, limit: 30});
    done([page, performance.now() - b]);
  });
  if (performance.now() > limit) return done("no further page");
  wait();
});
wait();
"""


def write_wav(path, seconds):
    second = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * k / 16000))) for k in range(16000))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        for _ in range(seconds):
            w.writeframes(second)


def seed(rows):
    os.makedirs(os.path.join(DATA, "recordings"), exist_ok=True)
    c = sqlite3.connect(os.path.join(DATA, "history.db"))
    c.execute(TABLE)
    c.executemany(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, source) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        ((f"murvelle-{i}.wav", 1700000000 + i * 60, int(i % 97 == 0), f"Recording {i}",
          " ".join(WORDS[(i + k) % len(WORDS)] for k in range(5 + i * 7 % 60)) + f" #{i}",
          "file" if i % 50 == 0 else "microphone") for i in range(1, rows + 1)))
    c.execute("PRAGMA user_version = 5")
    c.commit()
    c.close()
    # The newest microphone rows get the recordings, newest first.
    newest = [i for i in range(rows, 0, -1) if i % 50][:len(RECORDINGS)]
    for i, (_, seconds) in zip(newest, RECORDINGS):
        write_wav(os.path.join(DATA, "recordings", f"murvelle-{i}.wav"), seconds)
    with open(os.path.join(DATA, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "whats_new_last_seen_version": "1.1.1",
                                "history_limit": rows, "recording_retention_period": "never"}}, f)
    return newest


def mib(pid):
    return sum(k for _, k in family_pss_kib(pid)) / 1024


def main():
    binary = os.path.realpath(sys.argv[1])
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    newest = seed(rows)
    figures = {}

    def body(_invoke, check, session):
        pid = program_pid(binary, os.environ["HOME"])
        check("the sections are there", wait_for(lambda: session.run_sync(
            "return [...document.querySelectorAll('nav button')].some(b => b.textContent === 'History');"), 30))
        t = time.monotonic()
        session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === 'History') b.click();")
        check("History lists rows", wait_for(lambda: session.run_sync(ROWS_SHOWN), 60))
        figures["open"] = time.monotonic() - t
        pages, bridge, pss = [], [], []
        session.run_sync(TO_END)
        for _ in range(PAGES):
            got = session.run_async(PAGE, [])
            if not isinstance(got, list):
                break
            pages.append(got[0] / 1000)
            bridge.append(got[1] / 1000)
            pss.append(mib(pid))
        check(f"{PAGES} follow-up pages", len(pages) == PAGES, repr(got))
        figures["page"] = sorted(pages)[len(pages) // 2] if pages else float("nan")
        figures["pages"], figures["bridge"], figures["pss"] = pages, bridge, pss
        figures["scrolled"] = mib(pid)
        # The newest rows, with the recordings, are in the page again once the list is back at the top.
        session.run_sync("document.querySelector('main').scrollTop = 0; return 1;")
        wait_for(lambda: session.run_sync("const p = document.querySelector('main li p'); return !!p && p.textContent.endsWith('#%d');" % newest[0]), 10)
        window = main_window()
        for (name, _), row in zip(RECORDINGS, newest):
            xy = session.run_sync(
                "const li = [...document.querySelectorAll('main li')].find(l => l.innerText.includes(arguments[0]));"
                "li.scrollIntoView(); const r = li.querySelector('button[aria-label=Play]').getBoundingClientRect();"
                "return [r.x + r.width / 2, r.y + r.height / 2];", [f"#{row}\n"])
            peak, done = [0.0], threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], mib(pid))
                    time.sleep(0.1)
            sampler = threading.Thread(target=sample)
            sampler.start()
            t = time.monotonic()
            click_at(window, *xy)
            playing = wait_for(lambda: session.run_sync(
                "return [...document.querySelectorAll('main audio')].some(a => !a.paused && a.currentTime > 0);"), 120)
            figures[name] = (time.monotonic() - t - 0.3, peak[0])  # click_at rests 0.3 s first
            done.set()
            sampler.join()
            check(f"the {name} recording plays", playing)
            session.run_sync("for (const a of document.querySelectorAll('audio')) a.pause(); return 1;")

    results = drive(binary, body)
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {detail}")
            return 1
    pages, bridge, pss = figures["pages"], figures["bridge"], figures["pss"]
    ms = lambda v: f"{v * 1000:.0f}"  # noqa: E731
    spread = lambda v: "/".join(ms(x) for x in (min(v), sorted(v)[len(v) // 2], max(v)))  # noqa: E731
    print(f"history of {rows} rows: History open to first rows {figures['open']:.2f} s, follow-up page "
          f"median {figures['page']:.2f} s, PSS after {PAGES + 1} pages {figures['scrolled']:.0f} MiB")
    print(f"history follow-up page min/median/max {spread(pages)} ms beside its bridge call {spread(bridge)} ms: "
          f"{sorted(pages)[len(pages) // 2] / max(sorted(bridge)[len(bridge) // 2], 0.001):.1f}x (target at most 8x)")
    first, late = sum(pages[:3]) / 3, sum(pages[-3:]) / 3
    print(f"history pages 2-4 {ms(first)} ms, pages {PAGES - 1}-{PAGES + 1} {ms(late)} ms: {late / first:.2f}x "
          f"(target within 1.5x); PSS after page 2 {pss[0]:.0f} MiB, after page {PAGES + 1} {pss[-1]:.0f} MiB")
    for name, _ in RECORDINGS:
        seconds, peak = figures[name]
        print(f"history playback of a {name} recording: press to playing {seconds:.2f} s, peak PSS {peak:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
