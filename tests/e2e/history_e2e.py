#!/usr/bin/env python3
"""The history of the real program (run under with_xvfb.sh).

Usage: history_e2e.py BINARY X11_WINDOW_TOOL
Checks: a first start makes recordings/ and history.db at version 5 with the table the five
steps give, logging the migration; a database of an earlier version with rows is migrated
with every row kept and is paged, limited and listed through the window's bridge, and a
recording's bytes reach the page as an ArrayBuffer; a database of a newer version stops
the start with the history error in a message box and on stderr, exit 101, untouched.
Ends with the line "N passed, N failed".
"""
import os
import sqlite3
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, log_has, report, wait_for  # noqa: E402

TABLE_SQL = (
    "CREATE TABLE transcription_history (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n        , post_processed_text TEXT, post_process_prompt TEXT, "
    "source TEXT NOT NULL DEFAULT 'microphone', post_process_requested BOOLEAN NOT NULL DEFAULT 0)")
STEPS_TO_3 = [
    "CREATE TABLE IF NOT EXISTS transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT "
    "NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
    "TEXT NOT NULL)",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT",
]

DATA = os.path.join(os.environ["HOME"], ".local/share/com.ostrel58.murvelle")
DB = os.path.join(DATA, "history.db")


# The reply as the page receives it, serialised in the page so its key order survives.
INVOKE_TEXT = """
const [cmd, args, done] = arguments;
window.__MURVELLE_IPC__.invoke(cmd, args).then((v) => done(JSON.stringify(v)), (e) => done("error: " + e));
"""

READ_BYTES = """
const [path, done] = arguments;
window.__MURVELLE_IPC__.invoke("plugin:fs|read_file", {path}).then(
  (v) => done([v instanceof ArrayBuffer, ...new Uint8Array(v)]), (e) => done("error: " + e));
"""


def seed_version_3():
    os.remove(DB)
    c = sqlite3.connect(DB)
    for s in STEPS_TO_3:
        c.execute(s)
    for i in range(1, 46):
        c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                  "VALUES (?, ?, ?, ?)", (f"murvelle-{i}.wav", 1700000000 + i, f"Old {i}", f"text {i}"))
    c.execute("PRAGMA user_version = 3")
    c.commit()
    c.close()


def main():
    binary = os.path.realpath(sys.argv[1])
    xwin = os.path.realpath(sys.argv[2])
    results = []

    def first_start(invoke, check, _session):
        ok, value = invoke("get_history_entries", {"limit": 30})
        check("fresh history is empty", ok and value == {"entries": [], "has_more": False}, repr(value))
        check("recordings folder made", os.path.isdir(os.path.join(DATA, "recordings")))
        c = sqlite3.connect(DB)
        check("user_version 5", c.execute("PRAGMA user_version").fetchone()[0] == 5)
        sql = c.execute("SELECT sql FROM sqlite_master WHERE name = 'transcription_history'").fetchone()
        check("table as the five steps give it", sql and sql[0] == TABLE_SQL, repr(sql))
        c.close()
        check("migration logged", log_has("Database migrated from version 0 to 5"))

    results += drive(binary, first_start)

    seed_version_3()

    def migrated(invoke, check, session):
        c = sqlite3.connect(DB)
        check("3 -> 5 keeps every row", c.execute("SELECT COUNT(*) FROM transcription_history").fetchone()[0] == 45)
        check("3 -> 5 at version 5", c.execute("PRAGMA user_version").fetchone()[0] == 5)
        c.close()
        check("3 -> 5 logged", log_has("Database migrated from version 3 to 5"))
        ok, page = invoke("get_history_entries", {"limit": 30})
        ids = [e["id"] for e in page["entries"]] if ok else []
        check("first page: 30 newest, more", ok and ids == list(range(45, 15, -1)) and page["has_more"], repr(page)[:200])
        text = session.run_async(INVOKE_TEXT, ["get_history_entries", {"limit": 1}])
        check("page text exact", text == '{"entries":[{"id":45,"file_name":"murvelle-45.wav","timestamp":1700000045,'
              '"saved":false,"title":"Old 45","transcription_text":"text 45","post_processed_text":null,'
              '"post_process_prompt":null,"source":"microphone","post_process_requested":false}],"has_more":true}',
              repr(text))
        ok, page = invoke("get_history_entries", {"limit": 30, "cursor": 16})
        ids = [e["id"] for e in page["entries"]] if ok else []
        check("second page: the other 15, no more", ok and ids == list(range(15, 0, -1)) and not page["has_more"],
              repr(page)[:200])
        ok, value = invoke("update_history_limit", {"limit": 40})
        check("update_history_limit 40", ok and value is None, repr(value))
        ok, page = invoke("get_history_entries", {})
        ids = [e["id"] for e in page["entries"]] if ok else []
        check("the 40 newest stay", ok and ids == list(range(45, 5, -1)), repr(ids))
        # A recording's bytes reach the page as one ArrayBuffer, exactly.
        data = bytes(range(256)) * 3 + b"RIFF\x00\xff\xfe"
        path = os.path.join(DATA, "recordings", "bytes.wav")
        with open(path, "wb") as f:
            f.write(data)
        got = session.run_async(READ_BYTES, [path])
        check("read_file gives the bytes as an ArrayBuffer", got == [True] + list(data), repr(got)[:200])
        ok, value = invoke("update_recording_retention_period", {"period": "Never"})
        check("Never refused", not ok and value == "Invalid retention period: Never", repr(value))

    results += drive(binary, migrated)

    c = sqlite3.connect(DB)
    c.execute("PRAGMA user_version = 6")
    c.commit()
    c.close()
    with open(DB, "rb") as f:
        before = f.read()
    box = "Murvelle could not start"
    run = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    shown = wait_for(lambda: "viewable" in subprocess.run([xwin, "info", box], capture_output=True,
                                                          text=True).stdout, 60)
    subprocess.run([xwin, "close", box], capture_output=True)
    try:
        err = run.communicate(timeout=20)[1]
        code = run.returncode
    except subprocess.TimeoutExpired:
        run.kill()
        code, err = None, "still running"
    with open(DB, "rb") as f:
        after = f.read()
    results.append(("newer database: a message box tells the user", shown, ""))
    results.append(("newer database stops the start", code == 101, repr(code)))
    results.append(("history error on stderr",
                    "Failed to initialize history manager: Database version 6 is newer" in err, err[-300:]))
    results.append(("history error in the log", log_has("Failed to initialize history manager: ", 2), ""))
    results.append(("newer database untouched", before == after, ""))
    return report(results)


if __name__ == "__main__":
    sys.exit(main())
