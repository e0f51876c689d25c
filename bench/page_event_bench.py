#!/usr/bin/env python3
"""Page-level event and wrapper figures of the real program's main window.

Events: 1,000 "bench-level" events sent to the overlay window at about one per millisecond
(plugin:event|emit_to) reach the main page's any-target listener; prints whether they stayed in
order and the median and p99 from send to handler. Wrapper: 1,000 `get_app_dir_path` calls
through the shared module's wrapped method against the same number of raw invokes; prints
the mean added per call. WebKit's page clock counts whole milliseconds, so means are given.
Usage (under a private X server): tests/e2e/with_xvfb.sh python3 bench/page_event_bench.py BINARY
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive  # noqa: E402
from bindings_e2e import PAGE  # noqa: E402

N = 1000
EVENTS = """
const n = args[0];
const sent = new Array(n), lag = [], order = [];
let resolveAll;
const all = new Promise((r) => { resolveAll = r; });
const off = await m.listen('bench-level', (e) => {
  lag.push(performance.now() - sent[e.payload]);
  order.push(e.payload);
  if (order.length === n) resolveAll();
});
await new Promise((r) => setTimeout(r, 50));
const t0 = performance.now();
for (let i = 0; i < n; i++) {
  sent[i] = performance.now();
  m.invoke('plugin:event|emit_to', { target: 'recording_overlay', event: 'bench-level', payload: i });
  // Timers fire at most every 4 ms or so: five events per tick keep about one per millisecond.
  if (i % 5 === 4) await new Promise((r) => setTimeout(r, 5 - (performance.now() - sent[i - 4])));
}
await all;
const total = performance.now() - t0;
off();
lag.sort((a, b) => a - b);
return { ordered: order.every((v, i) => v === i), median: lag[n >> 1], p99: lag[Math.floor(n * 0.99)],
         mean: lag.reduce((a, b) => a + b, 0) / n, total };
"""
WRAPPED = """
const n = args[0];
for (let i = 0; i < 50; i++) { await m.invoke('get_app_dir_path'); await m.commands.getAppDirPath(); }
let t = performance.now();
for (let i = 0; i < n; i++) await m.invoke('get_app_dir_path');
const raw = performance.now() - t;
t = performance.now();
for (let i = 0; i < n; i++) await m.commands.getAppDirPath();
const wrapped = performance.now() - t;
return { raw: raw / n, wrapped: wrapped / n };
"""


def main():
    figures = {}

    def body(_invoke, check, session):
        for name, script in (("events", EVENTS), ("wrapped", WRAPPED)):
            got = session.run_async(PAGE % script, [N])
            check(name, got["ok"], repr(got)[:300])
            if got["ok"]:
                figures[name] = got["value"]

    results = drive(os.path.realpath(sys.argv[1]), body, prefix="murvelle-event-bench.")
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {detail}")
            return 1
    e, w = figures["events"], figures["wrapped"]
    print(f"{N} events to the overlay window heard by the main page: in order {e['ordered']}, send to handler "
          f"median {e['median']:.3f} ms, p99 {e['p99']:.3f} ms, mean {e['mean']:.3f} ms, all in {e['total']:.0f} ms")
    print(f"get_app_dir_path over {N} calls: raw invoke {w['raw']:.4f} ms, wrapped {w['wrapped']:.4f} ms, "
          f"added {w['wrapped'] - w['raw']:.4f} ms per call")
    return 0 if e["ordered"] else 1


if __name__ == "__main__":
    sys.exit(main())
