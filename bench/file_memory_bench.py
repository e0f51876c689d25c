#!/usr/bin/env python3
"""Peak memory of a long file transcription: MINUTES (default 120) of 16 kHz mono 16-bit WAV,
the tones of hello_world_tones.wav with a second of silence after each, made with sox, and
transcribed by the scripted Parakeet folder pk_tones as parakeet-tdt-0.6b-v2 in a scripted home.
Prints the peak resident set of the program over the size of the file's samples as 32-bit floats
(4 bytes a sample), for `--transcribe-file` and, when DISPLAY is set (run it under
tests/e2e/with_xvfb.sh), for the window's transcribe_file command (the program's own process,
its web processes apart); each also checks that every repetition came out in the text.
Usage: [tests/e2e/with_xvfb.sh] python3 bench/file_memory_bench.py BINARY PC_FIXTURES [MINUTES]
Here (8 shared cores, loaded), 120 min, 439 MiB of floats: --transcribe-file peaked at 1426 MiB
(3.25x) when the job, the read and the engine each held a copy, 547 MiB (1.24x) with the samples
held once; transcribe_file at 1152 MiB (2.62x) before, 713 MiB (1.62x) after. The rest is the
program itself (58 MiB headless, 220 MiB with the window, as a 1-minute file shows) and some
50 MiB of the runtime's buffers.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT_TEXT = "hello. world!"
MODEL = "parakeet-tdt-0.6b-v2"


def scripted_env(base, fixtures):
    """A home of its own with pk_tones installed as the model and chosen."""
    env = dict(os.environ)
    home = os.path.join(base, "home")
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(base, "data"), XDG_CONFIG_HOME=os.path.join(base, "config"),
               XDG_CACHE_HOME=os.path.join(base, "cache"), XDG_STATE_HOME=os.path.join(base, "state"))
    data = os.path.join(env["XDG_DATA_HOME"], "com.ostrel58.murvelle")
    os.makedirs(home)
    os.makedirs(os.path.join(data, "models"))
    shutil.copytree(os.path.join(fixtures, "pk_tones"), os.path.join(data, "models", MODEL + "-int8"))
    with open(os.path.join(data, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "selected_model": MODEL, "transcription_source": "local",
                                "vad_enabled": False, "post_process_enabled": False, "audio_feedback": False}}, f)
    return env


def long_wav(base, fixtures, minutes):
    """The WAV and its number of samples: the tone unit and a second of silence, repeated."""
    unit, wav = os.path.join(base, "unit.wav"), os.path.join(base, "long.wav")
    subprocess.run(["sox", os.path.join(fixtures, "hello_world_tones.wav"), unit, "pad", "0", "1"], check=True)
    reps = max(1, minutes * 60 // 3)
    subprocess.run(["sox", unit, wav, "repeat", str(reps - 1)], check=True)
    return wav, reps, reps * 3 * 16000


def headless_peak(binary, env, wav, base):
    """(peak RSS in bytes, text) of one --transcribe-file run."""
    with open(os.path.join(base, "out"), "w+b") as out, open(os.path.join(base, "err"), "w+b") as err:
        child = subprocess.Popen([binary, "--transcribe-file", wav, "--model", MODEL, "--json"], env=env,
                                 stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)  # the child's own peak, whoever else runs
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if code != 0:
            raise SystemExit(f"--transcribe-file failed ({code}): {err.read().decode(errors='replace')[-400:]}")
        return usage.ru_maxrss * 1024, json.loads(out.read())["text"]


def window_peak(binary, env, wav, base):
    """(peak RSS in bytes, text) of the window's transcribe_file command."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    import app_driver
    from dictation_road_e2e import program_pid
    os.environ.update({k: env[k] for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")})
    app_driver.LOG = os.path.join(env["XDG_DATA_HOME"], "com.ostrel58.murvelle", "logs", "murvelle.log")
    figures = {}

    def body(invoke, check, session):
        ok, value = invoke("transcribe_file", {"filePath": wav})
        check("transcribe_file answers", ok, value)
        pid = program_pid(binary, env["HOME"])
        with open(f"/proc/{pid}/status") as f:
            figures["peak"] = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024
        # The row is stored after the command has answered.
        rows = app_driver.wait_for(lambda: invoke("get_file_transcription_entries", {})[1], 30)
        figures["text"] = rows[0]["transcription_text"] if rows else ""

    results = app_driver.drive(os.path.realpath(binary), body, prefix="murvelle-file-memory.")
    for label, ok, detail in results:
        if not ok:
            raise SystemExit(f"FAIL {label}: {detail}")
    return figures["peak"], figures["text"]


def main():
    binary, fixtures = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    minutes = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    base = tempfile.mkdtemp(prefix="murvelle-file-memory.")
    try:
        wav, reps, samples = long_wav(base, fixtures, minutes)
        floats = samples * 4
        paths = [("--transcribe-file", headless_peak)]
        if os.environ.get("DISPLAY"):
            paths.append(("transcribe_file", window_peak))
        failed = 0
        for name, measure in paths:
            folder = os.path.join(base, name.strip("-"))
            peak, text = measure(binary, scripted_env(folder, fixtures), wav, folder)
            whole = text == " ".join([UNIT_TEXT] * reps)
            failed += not whole
            print(f"{name}: {minutes} min, samples as floats {floats / 2**20:.0f} MiB, peak RSS {peak / 2**20:.0f} MiB, "
                  f"{peak / floats:.2f}x{'' if whole else ', TEXT INCOMPLETE (' + str(len(text)) + ' chars)'}")
        return 1 if failed else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
