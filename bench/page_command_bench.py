#!/usr/bin/env python3
"""Page-level command round trip of the real program: 1,000 `is_portable` calls awaited one
after another inside one page script, timed with performance.now() (which WebKit coarsens to
whole milliseconds, so the mean over the run is printed too); prints median, p99 and mean.
Usage (under a private X server): tests/e2e/with_xvfb.sh python3 bench/page_command_bench.py BINARY
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from settings_commands_e2e import drive  # noqa: E402

CALLS = 1000
SCRIPT = """
const [n, done] = arguments;
const ipc = window.__MURVELLE_IPC__;
(async () => {
  const ms = [];
  const t0 = performance.now();
  for (let i = 0; i < 20; i++) await ipc.invoke("is_portable", {});  // warm-up
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await ipc.invoke("is_portable", {});
    ms.push(performance.now() - t);
  }
  ms.push(performance.now() - t0);  // the whole run, last
  done(ms);
})().catch((e) => done(String(e)));
"""


def main():
    figures = {}

    def body(_invoke, check, session):
        ms = session.run_async(SCRIPT, [CALLS])
        ok = isinstance(ms, list) and len(ms) == CALLS + 1
        check("1000 round trips", ok, repr(ms)[:200])
        if ok:
            figures["mean"] = ms.pop() / (CALLS + 20)
            ms.sort()
            figures.update(median=ms[len(ms) // 2], p99=ms[int(len(ms) * 0.99)], max=ms[-1])

    results = drive(os.path.realpath(sys.argv[1]), body)
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {detail}")
            return 1
    print(f"is_portable page round trip over {CALLS} calls: median {figures['median']:.3f} ms, "
          f"p99 {figures['p99']:.3f} ms, max {figures['max']:.3f} ms, mean {figures['mean']:.3f} ms "
          "(the page clock counts whole milliseconds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
