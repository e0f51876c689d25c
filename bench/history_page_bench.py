#!/usr/bin/env python3
"""History of a lived-in home in the real program: a database of ROWS rows (default 100,000;
one in fifty a file transcription) and recordings of 2 s, 5 min and 60 min on the newest rows.
Prints the seconds from the History button to the first rows, per follow-up page over 20
scrolls to the end its time to paint beside the bridge call for the same 30 rows in the same
moment and the bare SQL query for them, over 3 rounds that open the list afresh: page 1
beside page 20 (min/median/max over the rounds), the memory (PSS) of the program and its web
processes and the web process's own (USS) after the first page and the last, and per
recording the seconds from the play press to playing with the peak PSS on the way.
Usage (under a private X server): tests/e2e/with_xvfb.sh python3 bench/history_page_bench.py BINARY [ROWS]
Here (8 shared cores, software rendering, other builds running), 100,000 rows: a further page
45 ms beside a bridge call of 8 ms (5.6x; 9.7x while the next page waited for the sentinel's
watcher), page 20 at 0.7x page 1, the web process 58 MiB with 30 rows and 71 MiB with 630;
playing 5 min 1.0 s, 60 min 14 s at 1.1 GB.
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
from dictation_page_bench import uss_mib  # noqa: E402
from dictation_road_e2e import family_pids, family_pss_kib, program_pid  # noqa: E402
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
PAGE_SIZE = 30
SETTLE = 3  # seconds before a memory sample
ROUNDS = 3  # the list opened afresh and scrolled to its end this many times
# The manager's query for the 30 rows after a cursor (and one more, for has_more).
PAGE_AFTER = ("SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
              "post_process_prompt, post_process_requested, source FROM transcription_history "
              "WHERE id < ?1 AND source = 'microphone' ORDER BY id DESC LIMIT ?2")
# One further page as the user gets it: from the scroll to the end until a row past the
# LOADED ones already fetched is painted (the list is scrolled to its end again at each frame:
# rows measured taller or shorter than their estimate move the end); then, in the same moment,
# the bridge call for the 30 rows after the last one shown. Milliseconds on the page's clock
# (whole milliseconds in WebKit).
PAGE = """
const [loaded, done] = [arguments[0], arguments[arguments.length - 1]];
const m = document.querySelector('main');
const last = () => { const l = [...document.querySelectorAll('main li')].pop(); return l ? Number(l.getAttribute('aria-posinset')) : 0; };
const t = performance.now();
const limit = t + 30000;
const wait = () => requestAnimationFrame(() => {
  if (last() > loaded) return requestAnimationFrame(async () => {
    const page = performance.now() - t;
    const text = [...document.querySelectorAll('main li p')].pop().textContent;
    const cursor = Number(text.slice(text.lastIndexOf('#') + 1));
    const b = performance.now();
    await window.__MURVELLE_IPC__.invoke("get_history_entries", {cursor, limit: 30});
    done([page, performance.now() - b, cursor]);
  });
  if (performance.now() > limit) return done("no further page");
  m.scrollTop = m.scrollHeight;
  wait();
});
m.scrollTop = m.scrollHeight;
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

    def web_uss(pid):
        return sum(uss_mib(p) for p in family_pids(pid)
                   if open(f"/proc/{p}/comm").read().startswith("WebKitWebProces"))

    db = sqlite3.connect(f"file:{os.path.join(DATA, 'history.db')}?mode=ro", uri=True)

    def bare_sql(cursor):
        t = time.perf_counter()
        db.execute(PAGE_AFTER, (cursor, 31)).fetchall()
        return time.perf_counter() - t

    def open_history(session):
        session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent === 'History') b.click();")
        return wait_for(lambda: session.run_sync(ROWS_SHOWN), 60)

    def body(_invoke, check, session):
        pid = program_pid(binary, os.environ["HOME"])
        check("the sections are there", wait_for(lambda: session.run_sync(
            "return [...document.querySelectorAll('nav button')].some(b => b.textContent === 'History');"), 30))
        pages, bridge, sql = [[] for _ in range(PAGES)], [[] for _ in range(PAGES)], [[] for _ in range(PAGES)]
        for round in range(ROUNDS):
            if round:  # away and back: the list starts again from its first page
                session.run_sync("for (const b of document.querySelectorAll('nav button')) if (b.textContent !== 'History') { b.click(); break; }")
                wait_for(lambda: not session.run_sync(ROWS_SHOWN), 10)
            t = time.monotonic()
            check(f"History lists rows (round {round + 1})", open_history(session))
            if not round:
                figures["open"] = time.monotonic() - t
                # Once the hour's length is shown its reading is over; the engine gets a moment
                # to collect what that left.
                check("the hour's length is shown", wait_for(lambda: session.run_sync(
                    "return document.querySelector('main').innerText.includes('60:00');"), 120))
                time.sleep(SETTLE)
                figures["uss_first"], figures["pss_first"] = web_uss(pid), mib(pid)
            for k in range(PAGES):
                got = session.run_async(PAGE, [PAGE_SIZE * (k + 1)])
                if not isinstance(got, list):
                    check(f"{PAGES} follow-up pages", False, repr(got))
                    return
                pages[k].append(got[0] / 1000)
                bridge[k].append(got[1] / 1000)
                sql[k].append(bare_sql(got[2]))
            if not round:
                time.sleep(SETTLE)
                figures["uss_last"], figures["pss_last"] = web_uss(pid), mib(pid)
        figures["pages"], figures["bridge"], figures["sql"] = pages, bridge, sql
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
    pages, bridge, sql = figures["pages"], figures["bridge"], figures["sql"]
    ms = lambda v: f"{v * 1000:.1f}"  # noqa: E731
    med = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
    spread = lambda v: "/".join(ms(x) for x in (min(v), med(v), max(v)))  # noqa: E731
    every = lambda m: [x for at in m for x in at]  # noqa: E731
    print(f"history of {rows} rows: History open to first rows {figures['open']:.2f} s (the first page's "
          f"recordings' lengths read on the way)")
    print(f"history follow-up page, all {PAGES} x {ROUNDS} rounds, min/median/max {spread(every(pages))} ms; its bridge "
          f"call {spread(every(bridge))} ms; bare SQL {spread(every(sql))} ms: page/bridge "
          f"{med(every(pages)) / max(med(every(bridge)), 1e-6):.1f}x (target at most 8x)")
    for k in (0, PAGES - 1):
        print(f"history page {k + 1}: page {spread(pages[k])} ms, bridge {spread(bridge[k])} ms, bare SQL "
              f"{spread(sql[k])} ms over {ROUNDS} rounds: page/bridge {med(pages[k]) / max(med(bridge[k]), 1e-6):.1f}x")
    print(f"history page {PAGES} / page 1: {med(pages[-1]) / med(pages[0]):.2f}x (target within 1.5x)")
    print(f"history memory: WebKitWebProcess USS {figures['uss_first']:.0f} MiB with {PAGE_SIZE} rows loaded, "
          f"{figures['uss_last']:.0f} MiB with {PAGE_SIZE * (PAGES + 1)}; "
          f"PSS with the program {figures['pss_first']:.0f} -> {figures['pss_last']:.0f} MiB")
    for name, _ in RECORDINGS:
        seconds, peak = figures[name]
        print(f"history playback of a {name} recording: press to playing {seconds:.2f} s, peak PSS {peak:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
