#!/usr/bin/env python3
"""Frames in the real main window (run under with_xvfb.sh).

Usage: frames_e2e.py BINARY
Checks: a frame added to the main page with a loopback address loads nothing from it; a frame of
the page's own scheme has the engine's message handler but not the page's bridge, and what it
posts there (a paste delay of 4242) is refused with the shell's answer and changes nothing.
Ends with the line "N passed, N failed".
"""
import http.server
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report, wait_for  # noqa: E402

ADD_FRAMES = """
const [port, done] = arguments;
const foreign = document.createElement('iframe');
foreign.src = 'http://127.0.0.1:' + port + '/frame';
document.body.appendChild(foreign);
const own = document.createElement('iframe');
own.src = '/';
own.onload = () => {
  const w = own.contentWindow;
  const bare = JSON.stringify({id: 1, cmd: 'change_paste_delay_ms_setting', args: {delay: 4242}});
  w.webkit.messageHandlers.murvelle.postMessage(bare).then(
    () => done({settled: 'resolved', bridge: !!w.__MURVELLE_IPC__}),
    (e) => done({settled: String(e.message), bridge: !!w.__MURVELLE_IPC__}));
};
document.body.appendChild(own);
"""


def main():
    asked = []

    class Host(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("content-type", "text/html")
            self.end_headers()
            self.wfile.write(b"<script>window.webkit.messageHandlers.murvelle.postMessage('x')</script>")

    server = http.server.HTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def body(invoke, check, session):
        ok, before = invoke("get_app_settings", {})
        check("the settings are read", ok and before.get("paste_delay_ms") not in (None, 4242), before)
        got = session.run_async(ADD_FRAMES, [server.server_address[1]])
        check("the own-scheme frame has no bridge", got.get("bridge") is False, got)
        check("its message is refused", got.get("settled") == 'murvelle-answer:0j"command rejected: the message '
              'did not come from the page\'s own bridge"', got)
        check("the foreign frame asks nothing of its address", not wait_for(lambda: asked, 2), asked)
        ok, after = invoke("get_app_settings", {})
        check("the paste delay is unchanged", ok and after.get("paste_delay_ms") == before.get("paste_delay_ms"),
              (before.get("paste_delay_ms"), after.get("paste_delay_ms")))

    try:
        return report(drive(os.path.realpath(sys.argv[1]), body, prefix="murvelle-frames."))
    finally:
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
