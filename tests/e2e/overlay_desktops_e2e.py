"""The recording overlay's clear parts on every kind of X desktop: a bare server, a window
manager without a compositor, a compositor that ran before the program and one that came after
the overlay was made, each at GDK_SCALE 1 and 2, over a white and over a patterned desktop. Each
start is a new host program. Every frame read back from the root window while the overlay shows
must have the desktop at the window's corners and around the pill, never black, and the pill's
places either still the desktop or the pill; the pill must show soon after the show.
Usage: overlay_desktops_e2e.py HOST [STARTS_PER_CASE] [SHOTS_DIR] [KIND,...]"""
import ctypes
import os
import queue
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

from overlay_e2e import Host, geometry, overlay_ids, wait, x  # noqa: E402

PILL = (0xF0, 0xF0, 0xF0)
# Logical places in the 256x46 recording window; the host's pill spans x 20..236 and the
# bottom 40 of 46 pixels, with round ends of radius 20.
CLEAR = {"top left": (1, 1), "top right": (254, 1), "bottom left": (1, 44), "bottom right": (254, 44),
         "above the pill": (128, 2), "beside the pill": (8, 30), "outside its rounded corner": (22, 8),
         "right of the pill": (246, 26)}
SOLID = {"the pill": (128, 26), "the pill's left end": (26, 26), "the pill's right end": (230, 26)}
# Each desktop is a tile of (size, colour of the even squares, of the odd ones).
DESKTOPS = {"white": (8, 0xFFFFFF, 0xFFFFFF), "patterned": (5, 0xCC3333, 0x33CC66)}
# Each compositor that is installed, painting with XRender (the server has no GPU).
COMPOSITORS = {name: args for name, args in (("picom", ["picom", "--backend", "xrender", "--config", "/dev/null"]),
                                             ("xcompmgr", ["xcompmgr"])) if shutil.which(args[0])}
KINDS = ("bare server", "window manager") + tuple(
    "%s %s" % (name, when) for name in COMPOSITORS for when in ("before", "after"))
WATCH = 1.5  # seconds each show is watched after the page has heard it
PILL_BY = 1.0  # seconds from the show by which the pill must be on the screen


class Server:
    """Selection owners, asked on a connection of our own."""

    def __init__(self):
        self.xlib = ctypes.CDLL("libX11.so.6")
        self.xlib.XOpenDisplay.restype = ctypes.c_void_p
        self.xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.xlib.XInternAtom.restype = ctypes.c_ulong
        self.xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xlib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.xlib.XCreatePixmap.restype = ctypes.c_ulong
        self.xlib.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
        self.xlib.XCreateGC.restype = ctypes.c_void_p
        self.xlib.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
        self.xlib.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                                             ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.xlib.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.xlib.XSetWindowBackgroundPixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.xlib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                              ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.xlib.XOpenDisplay(None)
        if not self.display:
            raise AssertionError("cannot open the display")

    def set_desktop(self, size, even, odd):
        """Tiles the root with squares of SIZE and names the tile as desktop programs do, so a
        compositor paints it too (it ignores a plain background colour). The tile lives as long
        as this connection."""
        x11 = self.xlib
        root = x11.XDefaultRootWindow(self.display)
        tile = x11.XCreatePixmap(self.display, root, 2 * size, 2 * size, 24)
        gc = x11.XCreateGC(self.display, tile, 0, None)
        for i, colour in enumerate((even, odd, odd, even)):
            x11.XSetForeground(self.display, gc, colour)
            x11.XFillRectangle(self.display, tile, gc, (i % 2) * size, (i // 2) * size, size, size)
        x11.XFreeGC(self.display, gc)
        x11.XSetWindowBackgroundPixmap(self.display, root, tile)
        x11.XClearWindow(self.display, root)
        value = ctypes.c_ulong(tile)
        for name in (b"_XROOTPMAP_ID", b"ESETROOT_PMAP_ID"):
            x11.XChangeProperty(self.display, root, x11.XInternAtom(self.display, name, 0),
                                x11.XInternAtom(self.display, b"PIXMAP", 0), 32, 0, ctypes.byref(value), 1)
        x11.XSync(self.display, 0)

    def owned(self, name):
        atom = self.xlib.XInternAtom(self.display, name.encode(), 0)
        return self.xlib.XGetSelectionOwner(self.display, atom) != 0

    def close(self):
        self.xlib.XCloseDisplay(self.display)


class Desktop:
    """The window manager and compositor of a start, stopped by their own pids."""

    def __init__(self, server):
        self.server = server
        self.procs = []

    def start(self, args, selection):
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append((proc, selection))
        if not wait(lambda: self.server.owned(selection), 10):
            raise AssertionError("%s did not start" % args[0])

    def wm(self):
        self.start(["openbox", "--sm-disable"], "WM_S0")

    def compositor(self, name):
        self.start(COMPOSITORS[name], "_NET_WM_CM_S0")
        time.sleep(0.3)  # its first paint of the screen

    def stop(self):
        for proc, selection in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(10)
            wait(lambda: not self.server.owned(selection), 5)
        self.procs = []


def grab(rect):
    gx, gy, w, h = rect
    shot = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), gx, gy, w, h)
    return shot, shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()


def at(frame, px, py):
    _, data, stride, channels = frame
    i = py * stride + px * channels
    return tuple(data[i:i + 3])


def start_once(binary, kind, scale, desktop, server, shots, failures, index):
    label = "%s, scale %d, %s desktop" % (kind, scale, desktop)

    def check(cond, message):
        if not cond:
            failures.append("%s: %s" % (label, message))
            print("FAIL: %s: %s" % (label, message))
        return cond

    server.set_desktop(*DESKTOPS[desktop])
    scene = Desktop(server)
    env = dict(os.environ)
    if scale != 1:
        env["GDK_SCALE"] = str(scale)
    host = None
    try:
        if kind != "bare server":
            scene.wm()
        compositor, _, when = kind.partition(" ")
        if when == "before":
            scene.compositor(compositor)
        host = Host(binary, env)
        host.expect("ready")
        # The overlay's page loads beside the main page and says nothing when it listens: a
        # show sent before then never reaches it and it draws no pill.
        time.sleep(1.0)
        if when == "after":
            scene.compositor(compositor)
        rect = (512, 714, 256, 46) if scale == 1 else (384, 628, 512, 92)
        desk = grab(rect)
        host.send("show recording")
        shown = time.monotonic()
        heard = None
        frames = []
        while heard is None or time.monotonic() < heard + WATCH:
            frames.append((time.monotonic() - shown, grab(rect)))
            try:
                while True:
                    if host.lines.get_nowait() == 'seen show-overlay "recording"':
                        heard = time.monotonic()
            except queue.Empty:
                pass
            if heard is None and time.monotonic() > shown + 20:
                return check(False, "the page never heard the show")
        ids = overlay_ids(True)
        check(len(ids) == 1 and geometry(ids[0]) == rect, "overlay at %r, want %r" %
              (geometry(ids[0]) if ids else None, rect))

        def where(place):
            return place[0] * scale, place[1] * scale
        clear = {name: where(p) for name, p in CLEAR.items()}
        solid = {name: where(p) for name, p in SOLID.items()}
        first_seen = first_pill = None
        bad = []
        for t, frame in frames:
            wrong = {name: at(frame, *p) for name, p in clear.items() if at(frame, *p) != at(desk, *p)}
            wrong.update({name: at(frame, *p) for name, p in solid.items() if at(frame, *p) not in (at(desk, *p), PILL)})
            pill = all(at(frame, *p) == PILL for p in solid.values())
            if first_seen is None and (wrong or pill):
                first_seen = t
            if pill and first_pill is None:
                first_pill = t
            if wrong:
                bad.append((t, wrong))
        check(not bad, "%d of %d frames wrong, first at %.0f ms: %r" %
              (len(bad), len(frames), bad[0][0] * 1000, bad[0][1]) if bad else "")
        check(first_pill is not None and first_pill <= PILL_BY,
              "the pill showed %s" % ("never" if first_pill is None else "after %.0f ms" % (first_pill * 1000)))
        # Once on the screen the pill stays.
        if first_pill is not None:
            gone = [t for t, frame in frames if t > first_pill and not all(at(frame, *p) == PILL for p in solid.values())]
            check(not gone, "the pill went again at %.0f ms" % (gone[0] * 1000) if gone else "")
        print("%s: %d frames, pill after %s ms" %
              (label, len(frames), "-" if first_pill is None else "%.0f" % (first_pill * 1000)))
        if shots and (index < 2 or bad or first_pill is None):
            name = "%s-%dx-%s-%d.png" % (kind.replace(" ", "-"), scale, desktop, index)
            gx, gy, w, h = rect
            grab((gx - 40, gy - 40, w + 80, h + 40))[0].savev(os.path.join(shots, name), "png", [], [])
            if bad:
                frames_by_time = dict(frames)
                frames_by_time[bad[0][0]][0].savev(os.path.join(shots, "bad-" + name), "png", [], [])
        host.send("quit")
        check(host.proc.wait(20) == 0, "host exit code")
    finally:
        if host and host.proc.poll() is None:
            host.proc.kill()
            host.proc.wait()
        scene.stop()


def main():
    binary = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    kinds = sys.argv[4].split(",") if len(sys.argv) > 4 else KINDS
    server = Server()
    failures = []
    try:
        for kind in kinds:
            for scale in (1, 2):
                for i in range(starts):
                    start_once(binary, kind, scale, list(DESKTOPS)[i % 2], server, shots, failures, i)
    finally:
        server.close()
    total = len(kinds) * 2 * starts
    print("%d starts, %d failures" % (total, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
