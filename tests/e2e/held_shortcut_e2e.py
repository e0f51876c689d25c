#!/usr/bin/env python3
"""A shortcut that another program holds, in the real program on X11 (run under with_xvfb.sh).

Usage: held_shortcut_e2e.py BINARY KEY_HOLDER ARTIFACTS
KEY_HOLDER grabs ctrl+space before the program starts. In English, German and Arabic the
window's notice says in words that another program uses the keys (no X error), no word of it
is split across lines, and General marks the binding with a named warning icon; the log warns
which binding failed and why, and claims no success. Once the other program lets go, the
binding registers again at the next resume and the mark and the notice go. Screenshots of
each language go to ARTIFACTS. Ends with the line "N passed, N failed".
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_text, report, wait_for  # noqa: E402
from ui_window_e2e import screenshot, wait_for as page_wait  # noqa: E402

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
WARNING = ("[murvelle_lib::commands][WARN] Shortcuts initialized without 'transcribe' (ctrl+space): "
           "another program already uses Ctrl+Space")
# What each language says, as the page's locale tables have it.
TOLD = {
    "en": ("Another program already uses Ctrl + Space.", "Shortcut not working"),
    "de": ("Ein anderes Programm verwendet bereits Ctrl + Space.", "Tastenkürzel funktioniert nicht"),
    "ar": ("يستخدم برنامج آخر Ctrl + Space بالفعل.", "الاختصار لا يعمل"),
}
# The page's text without the marks that keep a right-to-left text's Latin runs apart.
SHOWN = "document.body.innerText.replace(/[\\u2066-\\u2069]/g, '')"
# Words of the notice that the layout put on more than one line.
SPLIT_WORDS = """
const toast = document.querySelector("[data-sonner-toast]");
if (!toast) return null;
const split = [];
const walker = document.createTreeWalker(toast, NodeFilter.SHOW_TEXT);
for (let n; (n = walker.nextNode());) {
  for (const m of n.textContent.matchAll(/\\S+/g)) {
    const r = document.createRange();
    r.setStart(n, m.index);
    r.setEnd(n, m.index + m[0].length);
    const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
    if (tops.size > 1) split.push(m[0]);
  }
}
return split;
"""
MARK = """
const icon = [...document.querySelectorAll("main [role=img]")].find((e) => e.getAttribute("aria-label") === arguments[0]);
const key = document.querySelector("main button[aria-invalid=true]");
const said = key && document.getElementById(key.getAttribute("aria-describedby"));
return [!!icon, key ? key.textContent : null, said ? said.textContent.replace(/[\u2066-\u2069]/g, "") : null];
"""


def main():
    binary, holder_bin, artifacts = sys.argv[1], sys.argv[2], sys.argv[3]
    holder = subprocess.Popen([holder_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results = []
    try:
        results.append(("the other program holds ctrl+space", holder.stdout.readline().strip() == "held", ""))
        for language, (words, mark) in TOLD.items():
            shutil.rmtree(DATA, ignore_errors=True)
            os.makedirs(DATA)
            with open(os.path.join(DATA, "settings_store.json"), "w") as f:
                json.dump({"settings": {"onboarding_completed": True, "app_language": language,
                                        "show_whats_new_on_update": False}}, f)
            last = language == "ar"

            def body(invoke, check, session, language=language, words=words, mark=mark, last=last):
                told = page_wait(session, f"return {SHOWN}.includes(arguments[0]);", 30, [words])
                text = session.run_sync(f"return {SHOWN};")
                check(f"{language}: the notice says another program uses the keys", told, text[-400:])
                check(f"{language}: the notice shows no X error", "BadAccess" not in text and "X error" not in text,
                      text[-400:])
                split = session.run_sync(SPLIT_WORDS)
                check(f"{language}: no word of the notice is split across lines", split == [], split)
                page_wait(session, "return !!document.querySelector('main button[aria-invalid=true]');", 10)
                got = session.run_sync(MARK, [mark])
                check(f"{language}: General marks the binding with a named warning",
                      got[0] and got[1] == "Ctrl + Space" and got[2] and words in got[2], got)
                screenshot(session, artifacts, f"held-shortcut-{language}")
                if language == "en":
                    check("the log warns which binding failed and why",
                          wait_for(lambda: WARNING in log_text()), log_text()[-1500:])
                    check("the log claims no success", "Shortcuts initialized successfully" not in log_text(),
                          log_text()[-1500:])
                if last:
                    # The other program lets go; the next resume takes the keys.
                    holder.stdin.close()
                    holder.wait(10)
                    ok, value = invoke("suspend_all_bindings", {})
                    ok2, value2 = invoke("resume_all_bindings", {})
                    check("the bindings resume", ok and ok2, (value, value2))
                    gone = page_wait(session, "return !document.querySelector('main button[aria-invalid=true]') "
                                     "&& !document.querySelector('[data-sonner-toast]');", 15)
                    check("a binding that registers later loses its mark and its notice", gone,
                          session.run_sync(MARK, [mark]))
                    screenshot(session, artifacts, "held-shortcut-freed")

            results += drive(binary, body, prefix="murvelle-held-shortcut.")
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
