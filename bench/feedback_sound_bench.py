#!/usr/bin/env python3
"""How soon the start sound and the output mute follow the microphone's readiness, in the real
program against a private PulseAudio server.

Usage: tests/fixtures/pulse/with_pulse.sh tests/e2e/with_xvfb.sh \
         python3 bench/feedback_sound_bench.py BINARY [STARTS] [LATER]
STARTS fresh homes (default 5), each with one start of the program (start sound "marimba" and
the mute while recording on) and 1 + LATER dictations (default 3) by ctrl+space, the source
"mic" fed with silence: the first dictation of each start and the later ones are reported
apart, as medians.
The server is kept at low latency by a 5 ms recording of the speaker's monitor, which also
tells when the sound's first sample is played. Without such a client the null sink renders in
blocks of up to 2 s, and a sound on it is late by up to that much whatever the client asks for
(paplay --latency-msec=5 takes 1.4 s for the 0.38 s sound); BENCH_NO_MONITOR=1 measures that
case (no sound row then). BENCH_SETTINGS='{"always_on_microphone": true}' adds settings.
Per dictation, after the program's line "Microphone is receiving samples; recording is ready"
(stamped as it arrives on the program's console, a millisecond or two after it is written, so
a sound that starts at once can show as slightly before it):
  stream   the server announces the sound's sink input (pactl subscribe)
  sound    the sound's first non-silent sample reaches the speaker's monitor
  mute     the server reports the speaker muted; the mute waits for the sound's end by design
  tail     the mute after the sound's end (its first sample + the file's length)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

READY = "Microphone is receiving samples; recording is ready"
SHORTCUTS = "Shortcuts initialized successfully"
RATE = 48000
THRESHOLD = 64          # |s16| above this is the sound
GAP_S = 0.05            # silence this long ends one sound


def now():
    return time.monotonic()


class Lines:
    """A process's output lines, each stamped when it arrived."""

    def __init__(self, argv, **kw):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, bufsize=0, **kw)
        self.lines, self.lock = [], threading.Lock()
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        buf = b""
        while True:
            chunk = self.proc.stdout.read1(65536) if hasattr(self.proc.stdout, "read1") else os.read(
                self.proc.stdout.fileno(), 65536)
            if not chunk:
                return
            t = now()
            buf += chunk
            *done, buf = buf.split(b"\n")
            with self.lock:
                self.lines += [(t, l.decode(errors="replace")) for l in done]

    def find(self, text, after, seconds):
        deadline = now() + seconds
        while now() < deadline:
            with self.lock:
                hit = [t for t, l in self.lines if t >= after and text in l]
            if hit:
                return hit[0]
            time.sleep(0.002)
        return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Monitor:
    """The speaker's monitor, recorded with 5 ms of latency: sounds as (first, last) sample times."""

    def __init__(self):
        self.proc = subprocess.Popen(["parec", "-d", "spk.monitor", "--latency-msec=5", "--format=s16le",
                                      f"--rate={RATE}", "--channels=1", "--raw"], stdout=subprocess.PIPE, bufsize=0)
        self.sounds, self.lock = [], threading.Lock()
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        fd = self.proc.stdout.fileno()
        current = None
        while True:
            data = os.read(fd, 480)  # 5 ms
            if not data:
                return
            t = now()
            samples = memoryview(data[: len(data) // 2 * 2]).cast("h")
            n = len(samples)
            loud = [i for i, v in enumerate(samples) if abs(v) > THRESHOLD]
            if loud:
                first = t - (n - loud[0]) / RATE
                last = t - (n - loud[-1]) / RATE
                with self.lock:
                    if current is not None and first - self.sounds[current][1] <= GAP_S:
                        self.sounds[current][1] = last
                    else:
                        self.sounds.append([first, last])
                        current = len(self.sounds) - 1

    def first_after(self, after, seconds):
        deadline = now() + seconds
        while now() < deadline:
            with self.lock:
                hit = [s for s in self.sounds if s[0] >= after]
            # The sound is complete once it has been quiet for a while.
            if hit and now() - hit[0][1] > 2 * GAP_S:
                return tuple(hit[0])
            time.sleep(0.005)
        return None

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Events:
    """The server's sink-input arrivals and the speaker's mute changes."""

    def __init__(self):
        self.sub = Lines(["pactl", "subscribe"])
        self.mutes, self.lock = [], threading.Lock()
        self.stop = threading.Event()
        threading.Thread(target=self.watch_mute, daemon=True).start()

    def watch_mute(self):
        seen, muted = 0, None
        while not self.stop.is_set():
            with self.sub.lock:
                fresh = self.sub.lines[seen:]
            seen += len(fresh)
            for t, line in fresh:
                if "'change' on sink #" not in line:
                    continue
                got = subprocess.run(["pactl", "get-sink-mute", "spk"], capture_output=True, text=True).stdout
                state = "yes" in got
                if state != muted:
                    muted = state
                    with self.lock:
                        self.mutes.append((t, state))
            time.sleep(0.002)

    def new_input_after(self, after, seconds):
        return self.sub.find("'new' on sink-input", after, seconds)

    def muted_after(self, after, seconds, state=True):
        deadline = now() + seconds
        while now() < deadline:
            with self.lock:
                hit = [t for t, s in self.mutes if t >= after and s == state]
            if hit:
                return hit[0]
            time.sleep(0.002)
        return None

    def close(self):
        self.stop.set()
        self.sub.close()


class Silence:
    """Feeds the source "mic" silence at a microphone's pace, so that recordings become ready."""

    def __init__(self, fifo):
        self.fifo, self.stop = fifo, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        chunk = b"\0" * 640  # 20 ms at 16 kHz
        started, sent = now(), 0
        try:
            while not self.stop.is_set():
                try:
                    os.write(fd, chunk)
                except BlockingIOError:
                    pass
                sent += 1
                ahead = started + sent * 0.02 - now()
                if ahead > 0:
                    time.sleep(ahead)
        finally:
            os.close(fd)

    def close(self):
        self.stop.set()
        self.thread.join()


def sound_profile(path):
    """The file's length and the time of its first non-silent sample, in seconds."""
    with wave.open(path, "rb") as w:
        rate, channels, frames = w.getframerate(), w.getnchannels(), w.getnframes()
        samples = memoryview(w.readframes(frames)).cast("h")
    first = next((i for i, v in enumerate(samples) if abs(v) > THRESHOLD), 0) // channels
    return frames / rate, first / rate


def dictation(program, monitor, events, profile, ms):
    press = now()
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
    ready = program.find(READY, press, 15)
    if ready is None:
        raise RuntimeError("the recording never became ready")
    stream = events.new_input_after(press, 5)
    sound = monitor.first_after(press, 5) if monitor else None
    mute = events.muted_after(press, 5)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "ctrl+space"], check=True)
    events.muted_after(now() - 0.01, 5, state=False)
    time.sleep(1.0)  # the stop sound and the (failing, model-less) transcription
    row = {"press_to_ready": ready - press}
    if stream is not None:
        row["stream"] = stream - ready
    if sound is not None:
        row["sound"] = sound[0] - ready
    if mute is not None:
        row["mute"] = mute - ready
        if sound is not None:
            length, lead = profile
            row["tail"] = mute - (sound[0] - lead + length)
    ms.append(row)


def one_start(binary, base, later, kit, first, rest):
    home = tempfile.mkdtemp(prefix="feedback.", dir=base)
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    data = os.path.join(home, ".local/share/com.ostrel58.murvelle")
    os.makedirs(data)
    with open(os.path.join(data, "settings_store.json"), "w") as f:
        json.dump({"settings": {"onboarding_completed": True, "update_checks_enabled": False,
                                "audio_feedback": True, "mute_while_recording": True, "vad_enabled": False,
                                "push_to_talk": False, "whats_new_last_seen_version": "1.1.1",
                                **json.loads(os.environ.get("BENCH_SETTINGS", "{}"))}}, f)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, MURVELLE_LOG="debug")
    program = Lines([binary], env=env)
    try:
        if program.find(SHORTCUTS, 0, 60) is None:
            raise RuntimeError("the shortcuts never came up")
        time.sleep(2)  # start-up settled
        dictation(program, *kit, first)
        for _ in range(later):
            dictation(program, *kit, rest)
    finally:
        program.close()
        shutil.rmtree(home, ignore_errors=True)


def summary(label, rows):
    print(f"{label} ({len(rows)} dictations), median ms after readiness:")
    for key, what in [("press_to_ready", "press -> readiness (context)"), ("stream", "sound's stream on the server"),
                      ("sound", "first sample of the sound played"), ("mute", "speaker muted"),
                      ("tail", "speaker muted after the sound's end")]:
        values = [r[key] * 1000 for r in rows if key in r]
        if values:
            print(f"  {what:40s} {statistics.median(values):8.1f}   (min {min(values):.1f}, max {max(values):.1f},"
                  f" n={len(values)})")


if __name__ == "__main__":
    binary = os.path.realpath(sys.argv[1])
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    later = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    base = tempfile.mkdtemp(prefix="feedback-bench.")
    mic = Silence(os.environ["MURVELLE_TEST_PULSE_FIFO"])
    monitor, events = (Monitor() if os.environ.get("BENCH_NO_MONITOR") != "1" else None), Events()
    profile = sound_profile(os.path.join(os.path.dirname(binary), "resources", "marimba_start.wav"))
    first, rest = [], []
    try:
        for _ in range(starts):
            one_start(binary, base, later, (monitor, events, profile), first, rest)
    finally:
        events.close()
        if monitor:
            monitor.close()
        mic.close()
        shutil.rmtree(base, ignore_errors=True)
    summary("first dictation of a start", first)
    summary("later dictations", rest)
