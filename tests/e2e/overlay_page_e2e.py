#!/usr/bin/env python3
"""The overlay page of the real program and the back end (run under with_xvfb.sh).

Usage: overlay_page_e2e.py BINARY
The overlay window's page draws the state a "show-overlay" event names, reads the settings and
may call only its two commands; its cancel button reaches the back end's cancellation, whose
"hide-overlay" clears the page. Ends with the line "N passed, N failed".
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_has, report  # noqa: E402
from dictation_road_e2e import SHOWN_CARD  # noqa: E402
from ui_window_e2e import wait_for  # noqa: E402
from webdriver_check import INVOKE  # noqa: E402

CANCEL = ("const b = document.querySelector('.ov-stage:not(.off) .sbase:not(.off) button[aria-label=cancel]');"
          " if (b) b.click(); return !!b;")


def main():
    def body(invoke, check, session):
        handles = session.call("GET", f"/session/{session.id}/window/handles")
        pages = {}
        for handle in handles:
            session.call("POST", f"/session/{session.id}/window", {"handle": handle})
            pages[wait_for(session, "return document.readyState === 'complete' && location.pathname;", 15)] = handle
        check("the main page and the overlay page", sorted(pages) == ["/", "/src/overlay/index.html"], repr(pages))

        def on(page):
            session.call("POST", f"/session/{session.id}/window", {"handle": pages[page]})

        def call(cmd, args):
            got = session.run_async(INVOKE, [cmd, args])
            return got["ok"], got["value"]

        on("/")
        ok, value = invoke("plugin:event|emit", {"event": "show-overlay", "payload": "recording"})
        check("a page's show-overlay is delivered", ok, value)
        on("/src/overlay/index.html")
        card = wait_for(session, SHOWN_CARD, 10)
        check("the overlay page draws the recording card", card and "compact" in card and "cworking" not in card, repr(card))
        ok, value = call("get_app_settings", {})
        check("the overlay reads the settings", ok and value.get("overlay_position") in ("top", "bottom"), repr(value))
        ok, value = call("change_paste_method_setting", {"method": "ctrl_v"})
        check("the overlay may not change settings",
              not ok and value == "Command change_paste_method_setting not allowed by ACL", repr(value))

        clicked = session.run_sync(CANCEL)
        check("the card offers cancel", clicked)
        check("cancel reaches the back end's cancellation",
              log_has("Operation cancellation completed - returned to idle state"))
        gone = wait_for(session, "return !document.querySelector('.ov-stage:not(.off)');", 10)
        check("the back end's hide-overlay clears the page", gone)

    return report(drive(sys.argv[1], body, prefix="murvelle-overlay-page-e2e."))


if __name__ == "__main__":
    sys.exit(main())
