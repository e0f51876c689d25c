#!/usr/bin/env python3
"""The pages' shared module in the real program's main window (run under with_xvfb.sh).

Usage: bindings_e2e.py BINARY TYPES_JSON
The module the page loaded is imported again by its URL (the same instance) and driven from
the page: its exports, a plain and a wrapped method, the settings record's key order against
the type manifest, a shell refusal, the core plugins and their scopes, and an event sent to
the overlay window reaching the main page's listener. Ends with "N passed, N failed".
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402

# Runs BODY (an async function body with the module as `m` and the driver's arguments as
# `args`) in the page; resolves to {ok, value}.
PAGE = """
const done = arguments[arguments.length - 1];
const args = Array.from(arguments).slice(0, -1);
const shared = () => {
  const links = Array.from(document.querySelectorAll('link[rel=modulepreload], script[type=module]'))
    .map((e) => e.href || e.src);
  const loaded = performance.getEntriesByType('resource').map((e) => e.name);
  return links.concat(loaded).find((u) => /\\/assets\\/theme-[^/]*\\.js$/.test(u));
};
(async () => {
  const url = shared();
  if (!url) throw new Error('the shared module is not among the page modules');
  const m = await import(url);
  %s
})().then((value) => done({ ok: true, value }), (e) => done({ ok: false, value: String(e && e.message || e) }));
"""


def main():
    binary = os.path.realpath(sys.argv[1])
    with open(sys.argv[2]) as f:
        settings_keys = [m["key"] for t in json.load(f)["types"] if t.get("name") == "AppSettings" for m in t["record"]]

    def body(invoke, check, session):
        def page(js, *args):
            got = session.run_async(PAGE % js, list(args))
            if not got["ok"]:
                check("page script", False, got["value"])
            return got["value"] if got["ok"] else None

        exports = page("return ['commands', 'events', 'invoke', 'listen', 'once', 'emit'].filter((k) => !(k in m));")
        check("the shared module exports commands, events, invoke, listen, once and emit", exports == [], repr(exports))
        count = page("return Object.keys(m.commands).length;")
        check("127 command methods", count == 127, repr(count))
        portable = page("return await m.commands.isPortable();")
        check("isPortable() is false", portable is False, repr(portable))
        settings = page("const r = await m.commands.getAppSettings(); return [r.status, r.data ? Object.keys(r.data) : r.error];")
        check("getAppSettings() is ok with the 66 keys in the manifest's order",
              settings == ["ok", settings_keys] and len(settings_keys) == 66, repr(settings)[:300])
        level = page("return await m.commands.setLogLevel('verbose');")
        check("setLogLevel('verbose') is a failure reply",
              isinstance(level, dict) and level.get("status") == "error" and isinstance(level.get("error"), str), repr(level))
        locale = page("try { await m.invoke('plugin:os|locale'); return 'answered'; } catch (e) { return e; }")
        check("plugin:os|locale is refused by the grant table", locale == "Command plugin:os|locale not allowed by ACL", repr(locale))
        version = page("return await m.invoke('plugin:app|version');")
        check("plugin:app|version answers 1.1.1", version == "1.1.1", repr(version))
        scoped = page("""
          const outcome = (p) => p.then(() => 'done', (e) => e);
          return [await outcome(m.invoke('plugin:fs|read_file', { path: '/etc/hostname' })),
                  await outcome(m.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }))];""")
        check("fs and opener refuse what lies outside their scopes",
              scoped == ["forbidden path: /etc/hostname", "Not allowed to open url file:///etc/passwd"], repr(scoped))
        heard = page("""
          let off;
          const heard = new Promise((resolve) => { m.listen('mic-level', (e) => resolve(e.payload)).then((u) => { off = u; }); });
          while (!off) await new Promise((r) => setTimeout(r, 10));
          await m.invoke('plugin:event|emit_to', { target: 'recording_overlay', event: 'mic-level', payload: [0.25, 0.5] });
          const payload = await heard;
          off();
          return payload;""")
        check("mic-level sent to recording_overlay reaches the main page's listener", heard == [0.25, 0.5], repr(heard))
        emitted = page("""
          const heard = new Promise((resolve) => { m.once('e2e-ping', (e) => resolve(e.payload)); });
          await m.emit('e2e-ping', { n: 1 });
          return await heard;""")
        check("a page's emit comes back to its once listener", emitted == {"n": 1}, repr(emitted))

    return report(drive(binary, body, prefix="murvelle-bindings-e2e."))


if __name__ == "__main__":
    sys.exit(main())
