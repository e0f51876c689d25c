#!/usr/bin/env python3
"""The engine's seconds for one recording dictated and for the same recording from a file, side
by side: SECONDS (default 180) of the tones of hello_world_tones.wav with a second of silence
after each, as a 16 kHz mono WAV, and the scripted Parakeet folder pk_tones as
parakeet-tdt-0.6b-v2. Each of ROUNDS (default 3) rounds dictates it once in the real program
(push to talk: ctrl+space held down while the recording plays into the private microphone in
real time), then gives the WAV to the same program's transcribe_file command, then runs
`--transcribe-file` on it in a data folder of its own. Every time is the engine's, read from the
log's "Transcription completed in N s" line, and every text is checked whole.
The scripted encoder costs nothing; LAYERS=N (environment) gives it N dense 1024-wide layers
per frame whose result is multiplied away, so the engine's threads work about as long as a real
model's and feel what runs beside them.
Here (8 shared cores of a virtual machine, where the runtime takes one thread), LAYERS=30: at
120 s the three were alike (medians 0.72, 0.66 and 0.75 s). At 600 s, with the program's
allocator in 4 KiB pages: dictation 6.25 and 4.96 s, transcribe_file 3.87 and 3.17 s (the same
work again, in memory its process already had), --transcribe-file 6.81 and 5.73 s: the engine's
tensors came as fresh pages at each first run and their page faults cost as much as the
arithmetic. Since the program starts with glibc's huge-page tunable: dictation 3.81 s,
transcribe_file 3.69 s, --transcribe-file 4.37 s (that alone, 3.55-4.06 s against 5.84-7.10 s).
Usage: tests/fixtures/pulse/with_pulse.sh tests/e2e/with_xvfb.sh python3 bench/dictation_vs_file_bench.py
       BINARY PASTE_TARGET PC_FIXTURES [SECONDS] [ROUNDS]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from app_driver import drive, log_text, wait_for  # noqa: E402
from dictation_road_e2e import Microphone, Target, pcm_of, scripted_home  # noqa: E402

UNIT_TEXT = "hello. world!"
MODEL = "parakeet-tdt-0.6b-v2"
ENGINE = re.compile(r"Transcription completed in ([\d.]+)s for ([\d.]+)s of audio")


def engine_times(text):
    return [float(m.group(1)) for m in ENGINE.finditer(text)]


def median(values):
    return sorted(values)[len(values) // 2]


def spread(values):
    return f"median {median(values):.2f} (min {min(values):.2f}, max {max(values):.2f})"


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm)


def file_run(binary, home, wav):
    """The engine's seconds and the text of one --transcribe-file run in `home`."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"))
    out = subprocess.run([binary, "--transcribe-file", wav, "--model", MODEL, "--json"], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"--transcribe-file failed ({out.returncode}): {out.stderr[-400:]}")
    with open(os.path.join(home, ".local/share/com.ostrel58.murvelle/logs/murvelle.log"), errors="replace") as f:
        times = engine_times(f.read())
    return times[-1] if times else float("nan"), json.loads(out.stdout)["text"]


def heavy_encoder(path, layers):
    """The scripted encoder with `layers` dense layers beside it that change no output; written
    by the system's Python, which has the onnx module the fixtures are made with."""
    subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "heavy_encoder.py"),
                    path, str(layers)], check=True)


def main():
    binary, target_bin, fixtures = os.path.realpath(sys.argv[1]), sys.argv[2], os.path.realpath(sys.argv[3])
    seconds = int(sys.argv[4]) if len(sys.argv) > 4 else 180
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    base = tempfile.mkdtemp(prefix="murvelle-dictation-vs-file.")
    unit = pcm_of(os.path.join(fixtures, "hello_world_tones.wav")) + b"\0" * 32000
    reps = max(1, seconds * 32000 // len(unit))
    want = " ".join([UNIT_TEXT] * reps)
    wav = os.path.join(base, "recording.wav")
    write_wav(wav, unit * reps)
    # A home of its own for each file run; the dictation's is made last, as scripted_home
    # points the environment and the log reader at the newest.
    file_homes = [scripted_home(base, f"file{n}", fixtures)[0] for n in range(rounds)]
    home, _ = scripted_home(base, "dictation", fixtures, push_to_talk=True)
    layers = int(os.environ.get("LAYERS", "0"))
    if layers:
        for h in file_homes + [home]:
            heavy_encoder(os.path.join(h, ".local/share/com.ostrel58.murvelle/models/parakeet-tdt-0.6b-v2-int8",
                                       "encoder-model.int8.onnx"), layers)
    mic = Microphone(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    figures = []

    def engine_run(target, done):
        """The engine's seconds of the next run after `done` in the log, and the text it pasted."""
        seen = len(target.snapshot())
        times = wait_for(lambda: engine_times(log_text())[done:], 600)
        reads = wait_for(lambda: [l for l in target.snapshot()[seen:] if l[0] == "read" and len(l) > 2], 30)
        return (times[0] if times else float("nan")), (bytes.fromhex(reads[0][2]).decode() if reads else "")

    def body(invoke, check, session):
        ok, value = invoke("initialize_shortcuts", {})
        check("initialize_shortcuts answers", ok, value)
        target = Target(target_bin)
        try:
            check("the target window is up", target.wait_ready())
            for n in range(rounds):
                done = len(engine_times(log_text()))
                accepted = log_text().count("Recording request accepted")
                subprocess.run(["xdotool", "keydown", "ctrl+space"], check=True)
                try:
                    check(f"round {n + 1}: the press starts a recording",
                          wait_for(lambda: log_text().count("Recording request accepted") > accepted))
                    for _ in range(reps):  # Microphone.say waits at most 30 s, so one unit at a time
                        mic.say(unit, tail_ms=0)
                finally:
                    subprocess.run(["xdotool", "keyup", "ctrl+space"], check=True)
                dictated, pasted = engine_run(target, done)
                check(f"round {n + 1}: the dictation pastes every repetition", pasted == want, (len(pasted), len(want)))
                # The window's own file command: the same process, overlay and engine, without
                # the recorder and the recording's file.
                done = len(engine_times(log_text()))
                ok, value = invoke("transcribe_file", {"filePath": wav})
                check(f"round {n + 1}: transcribe_file answers", ok, value)
                windowed, pasted = engine_run(target, done)
                check(f"round {n + 1}: transcribe_file pastes every repetition", pasted == want,
                      (len(pasted), len(want)))
                # The same minutes: the file road runs right after, with the program idle.
                filed, text = file_run(binary, file_homes[n], wav)
                check(f"round {n + 1}: --transcribe-file has every repetition", text == want, (len(text), len(want)))
                figures.append((dictated, windowed, filed))
                print(f"round {n + 1}: dictation {dictated:.2f} s, transcribe_file {windowed:.2f} s, "
                      f"--transcribe-file {filed:.2f} s", flush=True)
                time.sleep(1)
        finally:
            target.close()

    try:
        failed = [(label, detail) for label, ok, detail in drive(binary, body, prefix="murvelle-dictation-vs-file.")
                  if not ok]
    finally:
        mic.close()
        shutil.rmtree(base, ignore_errors=True)
    if failed:
        print("\n".join(f"FAIL {label}: {detail}" for label, detail in failed))
        return 1
    dictated, windowed, filed = ([f[i] for f in figures] for i in range(3))
    print(f"{reps * 3} s recording, engine seconds over {len(figures)} rounds: dictation {spread(dictated)}, "
          f"transcribe_file {spread(windowed)}, --transcribe-file {spread(filed)}; "
          f"dictation / --transcribe-file {median(dictated) / median(filed):.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
