"""The recording overlay on a 1280x800 X server, driven through a host program on the real
GTK shell, with the pointer placed by xdotool: created hidden, sizes and positions per mode,
keep-above and skip-taskbar, no input focus, focus unchanged, the desktop seen around the page's
pill on a server without a compositor, the page told at once of a hide and the window unmapped
afterwards. Run once plain and once with GDK_SCALE=2."""
import os
import queue
import subprocess
import sys
import threading
import time


def x(*args):
    return subprocess.run(list(args), capture_output=True, text=True).stdout.strip()


def overlay_ids(visible_only):
    # GTK makes no X window before the first show, so only mapped windows are looked for.
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Recording$"]
    return x(*args).split()


def geometry(wid):
    out = x("xwininfo", "-id", wid)
    vals = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                vals[key] = int(line.split(":")[1])
    return (vals.get("Absolute upper-left X"), vals.get("Absolute upper-left Y"), vals.get("Width"), vals.get("Height"))


class Host:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, wanted, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line == wanted:
                return
        raise AssertionError("host never said %r" % wanted)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()


DESKTOP = (0x33, 0x66, 0xCC)
PILL = (0xF0, 0xF0, 0xF0)


def pixel(x, y):
    """The screen's colour at (X, Y), as the X server holds it."""
    import gi
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk
    shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, 1, 1)
    return tuple(shot.get_pixels()[:3])


def wait(cond, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def run(binary, scale, failures):
    env = dict(os.environ)
    if scale != 1:
        env["GDK_SCALE"] = str(scale)
    host = Host(binary, env)

    def check(cond, message):
        if not cond:
            failures.append("scale %d: %s" % (scale, message))
            print("FAIL: scale %d: %s" % (scale, message))

    try:
        host.expect("ready")
        check(not overlay_ids(True), "overlay created hidden")
        x("xdotool", "mousemove", "600", "300")
        focus = x("xdotool", "getwindowfocus")
        host.send("show recording")
        host.expect("seen show-overlay \"recording\"")
        ids = overlay_ids(True)
        check(len(ids) == 1, "overlay mapped")
        if ids:
            wid = ids[0]
            want = (512, 714, 256, 46) if scale == 1 else (384, 628, 512, 92)
            check(wait(lambda: geometry(wid) == want, 5), "recording at %r, want %r" % (geometry(wid), want))
            props = x("xprop", "-id", wid)
            check("_NET_WM_STATE_ABOVE" in props, "keep-above")
            check("_NET_WM_STATE_SKIP_TASKBAR" in props, "skip-taskbar")
            check("Client accepts input or input focus: False" in props, "input hint false")
            # No compositor: the clear page around the pill is the desktop, not black. The
            # page's pill spans x 20..236 and the bottom 40 of 46 logical pixels.
            gx, gy, _, _ = geometry(wid)
            places = {"corner": ((1, 1), DESKTOP), "beside the pill": ((8, 30), DESKTOP),
                      "above the pill": ((128, 2), DESKTOP), "outside its rounded corner": ((22, 8), DESKTOP),
                      "the pill": ((128, 26), PILL), "the pill's left end": ((26, 26), PILL),
                      "the pill's right end": ((230, 26), PILL), "right of the pill": ((246, 26), DESKTOP)}

            def seen():
                return {name: pixel(gx + px * scale, gy + py * scale) for name, ((px, py), _) in places.items()}
            want_colours = {name: colour for name, (_, colour) in places.items()}
            check(wait(lambda: seen() == want_colours, 5), "around the pill %r, want %r" % (seen(), want_colours))
            check(x("xdotool", "getwindowfocus") == focus, "focus unchanged")
            host.send("show streaming")
            host.expect("seen show-overlay \"streaming\"")
            want = (440, 640, 400, 120) if scale == 1 else (240, 480, 800, 240)
            check(wait(lambda: geometry(wid) == want, 5), "streaming at %r, want %r" % (geometry(wid), want))
            host.send("show Streaming")
            host.expect("seen show-overlay \"Streaming\"")
            want = (512, 714, 256, 46) if scale == 1 else (384, 628, 512, 92)
            check(wait(lambda: geometry(wid) == want, 5), "Streaming at %r, want %r" % (geometry(wid), want))
            host.send("hide")
            host.expect("seen hide-overlay null")
            told = time.monotonic()
            check(wid in overlay_ids(True), "still mapped when the page hears hide-overlay")
            check(wait(lambda: wid not in overlay_ids(True), 10), "unmapped after the hide")
            print("scale %d: unmapped %.0f ms after the page heard hide-overlay" % (scale, (time.monotonic() - told) * 1000))
        host.send("quit")
        check(host.proc.wait(20) == 0, "host exit code")
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()


def main():
    failures = []
    subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % DESKTOP], check=True)
    for scale in (1, 2):
        run(sys.argv[1], scale, failures)
    print("%d passed, %d failed" % (0 if failures else 2, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
