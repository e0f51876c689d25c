#!/usr/bin/env python3
"""What the web process keeps per dictation: DICTATIONS (default 100) dictations in the real
program, each ctrl+space, the tones of hello_world_tones.wav fed to the private microphone,
ctrl+space, and its paste into a focused test window, with `history_limit` 5 and the scripted
Parakeet folder pk_tones as parakeet-tdt-0.6b-v2. The main window stays on the section it
starts with, or shows History with the word "history" after the count, so that each dictation
also reaches that list. Every 10 dictations the unique set size (USS: private clean
and dirty pages) of the WebKitWebProcess and of the program itself is sampled; prints the
samples and the least-squares slope in MiB per dictation after the first ten. After every
dictation it also reads the web process's anonymous resident memory (RssAnon: no library pages,
which USS counts as the process's own once no other process maps them) and prints the least of
each ten and their slope: what the process holds between its collections, whatever moment one
sample catches.
The program is started as a user starts it, with the script engine's collection log (JSC_logGC)
on its standard error: the bench also prints the script heap after the last collection of every
tenth dictation, which collections were full, the slope of the heap after full collections (the
part of the pages' memory that they really keep), and how much the pages allocate per dictation.
History is opened as a person opens it, by a click on its entry: a first run under the browser
automation finds where the entry lies and how the section's folder button looks, the measured
run clicks there and waits for that look. The browser automation changes how the engine collects
(below), so the measured run has none; with AUTOMATED=1 the run is driven by it as before, and
checks at the end that the list holds the rows the store kept.
Usage: tests/fixtures/pulse/with_pulse.sh tests/e2e/with_xvfb.sh /usr/bin/python3 bench/dictation_page_bench.py
       BINARY PASTE_TARGET PC_FIXTURES [DICTATIONS [history]]
(the system's Python: the look of the button is read through GTK's bindings). With SHOT=FILE the
screen is saved there at the end, to look at.
Here (8 shared cores), 100 dictations: on the first section +0.17 MiB per dictation with a new
script per event and reply, +0.06 with one delivery function; with History open 0.3 to 0.9
MiB per dictation while each new row read its whole recording for its length, +0.04 since it
reads the header alone (the process climbs to 170 MiB and falls back to 123 MiB at a collection).
Over 300 dictations the first section's web process climbs to 120-140 MiB until the engine's
first full collection (dictation 95 in two runs), falls to 73 MiB and stays there (+0.005 MiB
per dictation from 180 to 290); the heap after full collections is 8.5-11.6 MiB at dictation 1
and at 156. The climb is the old generation: the young collections every 100 ms of a recording
keep what the page holds at that moment, 0.2-0.35 MiB of the script heap per dictation.
With the recording mark drawn apart from the layout, 300 dictations as a user starts the
program: the heap climbs 0.155 MiB per dictation (9.9 to 50.3 MiB) until the first full
collection in dictation 261, then stays at 8.5-10.6 MiB (-0.0001 MiB per dictation after full
collections); the process then holds 119 MiB, flat from 270 to 300.
Since the page hears events and answers as the answers to its own messages (no function
compiled per message), as a user starts the program: the script heap stays at 8.4-10.6 MiB over
200 dictations (-0.0000 MiB per dictation after 301 full collections; 342 collections in all,
against 1278 in 50 dictations before). The web process grows +0.055 MiB per dictation over 100
and +0.027 over 200 (99.7 MiB at 10, 108.5 at 170, 102.3 at 180, 103.2 at 200): native memory
that the engine gives back on its own; the build before grew +0.57 in the same hour. That rest
goes with the overlay: with overlay_position "none" the web process stays flat (-0.021 MiB per
dictation over 70), and an overlay window that is never hidden grows as much as one that is.
The program itself grew 0.5-0.8 MiB per dictation at first (107 to 149 MiB over 200) while its
live heap stayed under 23 MiB: its threads' allocator arenas kept what they freed. With two
arenas it holds 96.6-96.9 MiB from dictation 30 to 100 (+0.015 MiB per dictation).
Where that rest lies, 100 dictations each with builds changed only for the test: with the
overlay's page hearing every event and making every call but drawing nothing, the web process
stays flat (+0.0005 MiB per dictation); with its meter ignoring "mic-level" it grows as before
(+0.051), and MALLOC_ARENA_MAX=2 in the web process's environment changes nothing (+0.056). So it
is the engine's drawing of the overlay's elements, not the events or the page's script. The
engine's full collections are its own choice: in 3 of 19 runs (the overlay without its
animations, without its cancel icon, or with WebKit's memory pressure settings at 100 MB) it
made 2 full collections in 100 dictations, the script heap climbed 13 to 19 MiB and the process
+0.4 MiB per dictation. The unchanged build collected fully in all of its runs (+0.053 to +0.059).
With 3 s between dictations it grows as much (+0.068): the rest is per dictation, not per minute.
A main window unmapped the whole run grows as a shown one (+0.060). An overlay whose window is
never shown while its page draws the rows grows +2.36 MiB per dictation: the engine keeps what
a hidden view is asked to draw. The program shows the overlay before it tells the page to draw
and empties the page before it hides the window, so that does not happen in use.
What that drawing keeps, found with a bare WebKitGTK view building and removing the overlay's
rows every 1.4 s (anonymous memory, 200 cycles): every element the engine lays out anew leaves
memory behind (+0.06 MiB per cycle, given back only now and then), whatever the element (the
button, its icon, the label) and with the animations off as well; the same rows kept and only
hidden (visibility) stay flat. Since the overlay keeps its stage and rows between dictations and
hides what it does not show, 100 dictations: the web process +0.0043 and +0.0107 MiB per
dictation in two runs (100.7 MiB at 10 and at 100; 100.1 at 10, 100.8-101.5 from 30 on) against
+0.0623 for the build before in the same hour (100.1 to 106.8), the heap after full collections
flat (+0.0023, -0.0036), the program 97.0-98.6 MiB from 30 on. With History open the web
process grows +0.063 (106.7 to 112.4 MiB): each dictation lays out one new row there. Run it alone: USS counts a library's pages as the process's own once no other process maps
them, so another WebKit process starting or ending moves the figure by tens of MiB.
History used to keep every row added while it was open, although the store had let the older
ones go (65 rows after 60 dictations with history_limit 5). Now it reads its rows again after
each new one. 60 dictations with History open, each run alone: the build before +0.35 MiB per
dictation (samples jumping 111 -> 142 -> 123 MiB). Reading again with fresh objects for every
row, so that every row was drawn again: +0.50 and +0.70. Keeping the rows that did not change:
+0.10 (105.9 to 111.2 MiB, steady). The program +0.015-0.016 in all of them.
Those History figures were taken under the browser automation, which changes how the engine
collects. On the first section, 60 dictations in the same hour: under it the script heap climbs
8.2 to 18.8 MiB with no full collection after start-up; started as a user starts it, 31 of 39
collections in 20 dictations were full and the heap stayed at 10.4-10.6 MiB. Since then the
bench runs the program without it. Even so the engine takes, run to run with one build, one of
two courses: it collects fully after most dictations (4 of 7 runs on the first section as a
user starts the program: 30-32 full collections in 20, heap flat at 9.9-10.6 MiB, -0.04 to +0.01 MiB per dictation after
full collections), or for the whole run only in small young collections, 7 to 14 a dictation of
15-200 KiB each, which keep whatever the pages hold at that moment, until the old generation is
large enough for a full one (over 300 dictations earlier, at dictation 95 or 261, after which
the process falls back). The three runs with History open all took the second course.
The overlay's page made most of what the pages allocate: with overlay_position "none" they
allocate 0.29 MiB of script objects per dictation against 4.49 with it (runs that collected
fully). Its meter rendered the whole page again at every level, some thirty a second; it now
writes the bars' heights into them. 60 dictations with History open, both in the course without
full collections, each run alone: the build before allocates 2.20 MiB per dictation and its heap
climbs 14.4 to 30.7 MiB; with the meter drawn apart 1.35 MiB and 14.1 to 22.2 MiB. The web
process's RssAnon floor grows as much in both (+0.55 and +0.53 MiB per dictation; +0.31 on the
first section): native memory that the elements and strings the young collections kept hold,
given back only with a full collection. With History's rows kept in place (keyed by position,
so that a new dictation draws no new row elements) it grew as much (+0.51 against +0.54 under
the automation), so that was not kept.
Why a run takes one course or the other shows in the engine's log (KEEP_LOG=FILE keeps it):
the timed full collections (those with almost nothing allocated before them) stop for good
once one of them ends with a larger heap than it began with, which in the runs without full
collections happened at the page's start; from then on only the heap's limit brings a full
one. A least heap of 8 MiB instead of 32 (JSC_largeHeapSize), a heap growth factor of 1.3, the
engine's opportunistic collections turned off: each still left runs without full collections
(6 of 17, 2 of 4, 1 of 3). With every collection full (JSC_useGenerationalGC=0, which the
program now sets), 60 dictations, three runs side by side, History open: RssAnon floor +0.069,
+0.073, +0.079 MiB per dictation (+0.072 in a fourth, later), script heap flat (+0.001 to +0.003 after full collections),
0.82 s of web process CPU per dictation; on the first section +0.0125 and 0.75 s. With young
collections in the same hour: +0.04 to +0.09 and 0.69 s in the runs that collected fully,
+0.30 to +0.33 and 0.78 s in those that did not. 160 dictations collecting fully (History
open) climb from 62.6 MiB at 20 to 67.5 at 100 and stay at 66.2-67.7 to 160 (+0.03 over the
run); with every collection full, 160 dictations climb from 59.3 MiB at 20 to 65.0 at 100 and
stay at 64.2-64.8 from 120 to 160 (+0.036 over the run, -0.003 from 100 on): what stays behind
each new row comes to an end after about a hundred of them.
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive, log_text, wait_for  # noqa: E402
from dictation_road_e2e import Microphone, Target, family_pids, pcm_of, program_pid, scripted_home  # noqa: E402
from pause_soak import save_screen  # noqa: E402
from ui_sections_e2e import open_section  # noqa: E402
from webdriver_check import end_process  # noqa: E402
from window_look_e2e import click_at, main_window, pixels  # noqa: E402

EVERY = 10


def web_processes(root):
    found = []
    for pid in family_pids(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    found.append(pid)
        except OSError:
            continue
    return found


def uss_mib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            return sum(int(l.split()[1]) for l in f if l.startswith(("Private_Clean:", "Private_Dirty:"))) / 1024
    except OSError:
        return float("nan")


def web_memory_mib(pid):
    """(VmRSS, RssAnon) of the web processes of PID, in MiB."""
    rss = anon = 0
    for p in web_processes(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(l.split(":", 1) for l in f if ":" in l)
            rss += int(fields["VmRSS"].split()[0])
            anon += int(fields["RssAnon"].split()[0])
        except (OSError, KeyError):
            continue
    return rss / 1024, anon / 1024


def web_cpu_s(pid):
    """CPU seconds the web processes of PID have used."""
    total = 0
    for p in web_processes(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            continue
    return total / os.sysconf("SC_CLK_TCK")


def floors(points):
    """The least value of each run of EVERY samples, at its run's end: what the process holds
    between its collections, whatever moment a single sample catches."""
    return [(points[i + EVERY - 1][0], min(v for _, v in points[i:i + EVERY]))
            for i in range(0, len(points) - EVERY + 1, EVERY)]


def slope(points):
    """Least-squares slope of (x, y) points."""
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / den if den else float("nan")


# One collection of the script engine's log: its heap, its kind, the heap before and after.
# ca= is what the page allocated since the collection before.
COLLECTION = re.compile(r"GC<(0x[0-9a-f]+)>: START M (\d+)kb => (Full|Eden)Collection, ca=([\d.]+)kb(?:(?!START M).)*?=> (\d+)kb, p=", re.S)


def collections_by_offset(text):
    """(offset, full, heap KiB after, KiB allocated before it) of each collection of the busiest
    heap (the page's own thread; workers have heaps of their own), in the order they ended."""
    found = [(m.end(), m.group(1), m.group(3) == "Full", int(m.group(5)), float(m.group(4)))
             for m in COLLECTION.finditer(text)]
    if not found:
        return []
    busiest = collections.Counter(h for _, h, _, _, _ in found).most_common(1)[0][0]
    return [(end, full, after, allocated) for end, h, full, after, allocated in found if h == busiest]


def heap_report(text, marks):
    """The script heap at each sample (after the last collection before it), the dictation of
    the first full collection after start-up, and the slope of the heap after full ones."""
    ran = collections_by_offset(text)
    if not ran:
        return "no collections in the engine's log"
    lines = []
    for n, offset in marks:
        if n % EVERY:
            continue
        before = [after for end, _, after, _ in ran if end <= offset]
        lines.append(f"{n:>10}  {before[-1] / 1024 if before else float('nan'):>15.1f}")
    full_at = []  # (dictations done when it ran, heap after)
    for end, full, after, _ in ran:
        if full:
            done = sum(1 for _, offset in marks if offset < end)
            full_at.append(((marks[done - 1][0] if done else 0), after))
    later = [(n, a / 1024) for n, a in full_at if n >= EVERY]
    fulls = sum(1 for _, full, _, _ in ran if full)
    # What the pages allocate, whenever the engine collects it, from the tenth dictation on.
    start, end = marks[EVERY][1] if len(marks) > EVERY else 0, marks[-1][1]
    allocated = sum(a for at, _, _, a in ran if start < at <= end) / 1024
    churn = (f"\nthe pages allocate {allocated / (marks[-1][0] - EVERY):.2f} MiB of script objects per dictation"
             if len(marks) > EVERY + 1 else "")
    return ("dictations  script heap MiB\n" + "\n".join(lines) +
            f"\ncollections {len(ran)}, full {fulls}; full ones from dictation {EVERY} on: {len(later)}, "
            f"heap after them {slope(later):+.4f} MiB per dictation" +
            (f" ({later[0][1]:.1f} MiB by dictation {later[0][0]}, {later[-1][1]:.1f} MiB by {later[-1][0]})" if later else "") + churn)


HAS_HISTORY = "return [...document.querySelectorAll('nav button')].some(b => b.textContent === 'History');"
CENTRE = ("for (const b of document.querySelectorAll(arguments[0])) if (b.textContent.trim() === arguments[1]) {"
          " const r = b.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; } return null;")


def history_place(binary):
    """Where History's entry lies in the sidebar, and how the section's folder button looks once
    it shows, found under the browser automation: ((x, y), rect, pixels) in window coordinates,
    or None; and the results."""
    found = {}

    def body(invoke, check, session):
        check("the sections are there", wait_for(lambda: session.run_sync(HAS_HISTORY), 30))
        entry = session.run_sync(CENTRE, ["nav button", "History"])
        check("History opens", open_section(session, "History", "Open Recordings Folder"))
        time.sleep(1)
        button = session.run_sync(CENTRE, ["main button", "Open Recordings Folder"])
        window = main_window()
        check("History's places are found", entry and button and window, [entry, button, window])
        if entry and button and window:
            rect = [int(v) for v in button]
            found["place"] = ((entry[0] + entry[2] / 2, entry[1] + entry[3] / 2), rect, pixels(window, rect))

    results = drive(binary, body, prefix="murvelle-page-growth.")
    return found.get("place"), results


def open_history(place, check):
    """Opens History as a person does, by a click on its entry, and waits until it shows."""
    window = wait_for(main_window, 15)
    check("the main window is mapped", window)
    if not window:
        return
    (x, y), rect, look = place
    # On a loaded machine the page may not take clicks yet when its window maps.
    for _ in range(3):
        click_at(window, x, y)
        if wait_for(lambda: pixels(window, rect) == look, 10):
            break
    check("History opens", pixels(window, rect) == look)


def main():
    binary, target_bin, fixtures = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 100
    history = sys.argv[5:6] == ["history"]
    automated = os.environ.get("AUTOMATED") == "1"
    home, data = scripted_home(os.environ["HOME"], "page-growth", fixtures, history_limit=5,
                               recording_retention_period="preserve_limit")
    pcm = pcm_of(os.path.join(fixtures, "hello_world_tones.wav"))
    mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    samples = []  # (dictations, web process USS, program USS)
    anon = []  # (dictations, web process anonymous resident memory), after every dictation
    marks = []  # (dictations, size of the program's standard error after each)
    errors = os.path.join(tempfile.mkdtemp(prefix="murvelle-page-growth."), "stderr.log")
    done = [0]
    cpu = []  # web process CPU seconds at the tenth dictation and at the last

    def body(invoke, check, session):
        if session:
            for cmd, args in [("initialize_shortcuts", {})]:
                ok, value = invoke(cmd, args)
                check(f"{cmd} answers", ok, value)
            check("the sections are there", wait_for(lambda: session.run_sync(
                "return [...document.querySelectorAll('nav button')].some(b => b.textContent === 'History');"), 30))
        else:
            check("the shortcuts are set up", wait_for(lambda: "Shortcuts initialized successfully" in log_text(), 30))
            time.sleep(2)  # the page's own start
        if history and session:
            check("History opens", open_section(session, "History", "Open Recordings Folder"))
        elif history:
            open_history(place, check)
        pid = program_pid(binary, home)
        target = Target(target_bin)
        try:
            check("the target window is up", target.wait_ready())

            def sample():
                samples.append((done[0], sum(uss_mib(p) for p in web_processes(pid)), uss_mib(pid)))

            def mark():
                marks.append((done[0], os.path.getsize(errors) if os.path.exists(errors) else 0))

            sample()
            mark()
            anon.append((0, web_memory_mib(pid)[1]))
            for i in range(count):
                # The log file is rolled over as it grows: a changed count is a new line.
                accepted = log_text().count("Recording request accepted")
                chords = len([l for l in target.snapshot() if l[0] == "chord"])
                subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
                if not wait_for(lambda: log_text().count("Recording request accepted") != accepted, 15):
                    check(f"dictation {i + 1} starts", False, log_text()[-1500:])
                    return
                mic.say(pcm)
                restored = log_text().count("restored previous clipboard")
                subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
                if not wait_for(lambda: len([l for l in target.snapshot() if l[0] == "chord"]) > chords, 30):
                    check(f"dictation {i + 1} is pasted", False, log_text()[-1500:])
                    return
                # The target reads its clipboard twice after the chord; the program gives its
                # clipboard back after those reads, and the next press comes once it has.
                wait_for(lambda: len([l for l in target.snapshot() if l[0] == "read"]) >= 2 * (i + 1), 5)
                wait_for(lambda: log_text().count("restored previous clipboard") != restored, 3)
                done[0] = i + 1
                mark()
                anon.append((done[0], web_memory_mib(pid)[1]))
                if done[0] % EVERY == 0:
                    sample()
                if done[0] == EVERY or done[0] == count:
                    cpu.append((done[0], web_cpu_s(pid)))
            if history and session:
                # The store keeps history_limit rows; an open History lists no more than that.
                rows = wait_for(lambda: session.run_sync("return document.querySelectorAll('main li').length;") == min(5, count), 5)
                check("History lists the rows the store kept", rows,
                      session.run_sync("return document.querySelector('main').innerText.slice(0, 300);"))
            if history and os.environ.get("SHOT"):
                save_screen(os.environ["SHOT"])
        finally:
            target.close()

    place = None
    try:
        if automated:
            os.environ["JSC_logGC"] = "1"
            try:
                results = drive(binary, body, prefix="murvelle-page-growth.", stderr=errors)
            finally:
                del os.environ["JSC_logGC"]
        else:
            results = []
            if history:
                place, results = history_place(binary)

            def check(label, ok, detail=""):
                results.append((label, bool(ok), detail))

            with open(errors, "wb") as out:
                program = subprocess.Popen([binary], stdout=out, stderr=subprocess.STDOUT,
                                           env={**os.environ, "JSC_logGC": "1"}) if place or not history else None
                try:
                    if program:
                        body(None, check, None)
                finally:
                    if program:
                        end_process(program, 20)
    finally:
        mic.close()
    failed = [(label, detail) for label, ok, detail in results if not ok]
    for label, detail in failed:
        print(f"FAIL {label}: {str(detail)[-600:]}")
    print("dictations  web process USS MiB  program USS MiB")
    for n, web, own in samples:
        print(f"{n:>10}  {web:>18.1f}  {own:>15.1f}")
    later = [s for s in samples if s[0] >= EVERY]
    print(f"page growth over {done[0]} dictations (history_limit 5{', History open' if history else ''}): web process "
          f"{slope([(n, w) for n, w, _ in later]):+.4f} MiB per dictation after the first {EVERY}, "
          f"program {slope([(n, o) for n, _, o in later]):+.4f} MiB per dictation")
    lows = floors(anon[1:])
    print("dictations  web process RssAnon MiB, least of the 10 before")
    for n, low in lows:
        print(f"{n:>10}  {low:>15.1f}")
    print(f"web process RssAnon floor {slope(lows[1:]):+.4f} MiB per dictation after the first {EVERY}")
    if len(cpu) == 2 and cpu[1][0] > cpu[0][0]:
        print(f"web process CPU {(cpu[1][1] - cpu[0][1]) / (cpu[1][0] - cpu[0][0]):.3f} s per dictation after the first {EVERY}")
    if os.path.exists(errors):
        with open(errors, errors="replace") as f:
            print(heap_report(f.read(), marks))
    if os.environ.get("KEEP_LOG"):
        subprocess.run(["cp", errors, os.environ["KEEP_LOG"]], check=False)
    subprocess.run(["rm", "-rf", os.path.dirname(errors)], check=False)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
