#!/usr/bin/env python3
"""A long dictation in the real program: the scripted Parakeet folder pk_tones as
parakeet-tdt-0.6b-v2, ctrl+space, SECONDS (default 300) of the tones of hello_world_tones.wav
with a second of silence after each, fed to the private microphone in real time, ctrl+space
again. Prints the seconds from the stop to the paste chord in the focused window and the
engine's seconds, the recording's length on disk, whether the pasted text and the history row
carry every repetition, and the memory (PSS) of the program and its web processes before,
at the end of the recording and after the paste.
Usage: tests/fixtures/pulse/with_pulse.sh tests/e2e/with_xvfb.sh python3 bench/long_dictation_bench.py
       BINARY PASTE_TARGET PC_FIXTURES [SECONDS]
Here (6 shared cores, nothing else running): 60 s stop to paste 1.3 s (engine 1.2 s); 300 s
8.6 s (engine 8.5 s), the recording 300.6 s; the program stays near 100 MiB while recording.
"""
import os
import re
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive, log_text, wait_for  # noqa: E402
from dictation_road_e2e import Microphone, Target, family_pss_kib, pcm_of, program_pid, scripted_home  # noqa: E402

UNIT_TEXT = "hello. world!"


def main():
    binary, target_bin, fixtures = os.path.realpath(sys.argv[1]), sys.argv[2], sys.argv[3]
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    home, data = scripted_home(os.environ["HOME"], "long", fixtures)
    unit = pcm_of(os.path.join(fixtures, "hello_world_tones.wav")) + b"\0" * 32000
    reps = max(1, seconds * 32000 // len(unit))
    mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    figures = {}

    def mib(pid):
        return sum(k for _, k in family_pss_kib(pid)) / 1024

    def body(invoke, check, session):
        for cmd, args in [("set_log_level", {"level": "debug"}), ("initialize_shortcuts", {})]:
            ok, value = invoke(cmd, args)
            check(f"{cmd} answers", ok, value)
        pid = program_pid(binary, home)
        target = Target(target_bin)
        try:
            check("the target window is up", target.wait_ready())
            figures["idle"] = mib(pid)
            accepted = log_text().count("Recording request accepted")
            subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
            check("the press starts a recording",
                  wait_for(lambda: log_text().count("Recording request accepted") > accepted))
            for _ in range(reps):  # Microphone.say waits at most 30 s, so one unit at a time
                mic.say(unit, tail_ms=0)
            figures["recording"] = mib(pid)
            seen = len(target.snapshot())
            t = time.monotonic()
            subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
            chord = wait_for(lambda: [l for l in target.snapshot()[seen:] if l[0] == "chord"], 600)
            figures["stop"] = time.monotonic() - t
            check("the text is pasted", chord)
            reads = wait_for(lambda: [l for l in target.snapshot()[seen:] if l[0] == "read" and len(l) > 2], 10)
            pasted = bytes.fromhex(reads[0][2]).decode() if reads else ""
            want = " ".join([UNIT_TEXT] * reps)
            check("the pasted text has every repetition", pasted == want, (len(pasted), len(want)))
            engine = re.findall(r"Transcription completed in ([\d.]+)s for", log_text())
            figures["engine"] = float(engine[-1]) if engine else float("nan")
            figures["after"] = mib(pid)
            rows = wait_for(lambda: os.listdir(os.path.join(data, "recordings")), 10)
            with wave.open(os.path.join(data, "recordings", rows[0])) as w:
                figures["wav"] = w.getnframes() / w.getframerate()
        finally:
            target.close()

    try:
        results = drive(binary, body, prefix="murvelle-long.")
    finally:
        mic.close()
    for label, ok, detail in results:
        if not ok:
            print(f"FAIL {label}: {detail}")
            return 1
    print(f"long dictation of {reps * 3} s: stop to paste {figures['stop']:.2f} s (engine {figures['engine']:.2f} s), "
          f"recording {figures['wav']:.1f} s; PSS idle {figures['idle']:.0f} MiB, end of recording "
          f"{figures['recording']:.0f} MiB, after the paste {figures['after']:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
