/* Test helper: a focused window that reports, one line each on standard output, every key
 * press ("press <keysym> <state> <ms>"), every character it receives ("char <hex>"), each
 * paste chord ("chord <ms>") and each CLIPBOARD read it then makes at the delays given in
 * argv[1] ("read <ms> <hex>"), e.g. "40,120". Times are milliseconds of the monotonic clock. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Maps a window, takes the input focus, then runs one loop that prints key presses and turns a
   paste chord into timed CLIPBOARD requests. The schedule is the pair chord_at and next_read: a
   chord sets both, and each pass uses them either to send a request that is due or to limit how
   long it sleeps. Answers arrive later as SelectionNotify events and are read from the window's
   own property. The focus request has to follow MapNotify, because X refuses focus to a window
   that is not viewable. */
static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void hex(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", s[i]);
}

/* Returns the number of bytes written, so out needs room for four. U+00E9 takes the second branch:
   0xC0 | 3 and 0x80 | 0x29 give c3 a9. */
static size_t utf8(unsigned long cp, unsigned char* out) {
  if (cp < 0x80) { out[0] = (unsigned char)cp; return 1; }
  if (cp < 0x800) { out[0] = 0xC0 | (cp >> 6); out[1] = 0x80 | (cp & 0x3F); return 2; }
  if (cp < 0x10000) {
    out[0] = 0xE0 | (cp >> 12); out[1] = 0x80 | ((cp >> 6) & 0x3F); out[2] = 0x80 | (cp & 0x3F);
    return 3;
  }
  out[0] = 0xF0 | (cp >> 18); out[1] = 0x80 | ((cp >> 12) & 0x3F);
  out[2] = 0x80 | ((cp >> 6) & 0x3F); out[3] = 0x80 | (cp & 0x3F);
  return 4;
}

int main(int argc, char** argv) {
  long delays[8];
  int ndelays = 0;
  if (argc > 1) {
    char* s = argv[1];
    while (*s && ndelays < 8) {
      delays[ndelays++] = strtol(s, &s, 10);
      if (*s == ',') ++s;
    }
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 3;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(d, w, "paste-target");
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask | PropertyChangeMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom utf8_string = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "PASTE_TARGET", False);
  /* XSync has already made the server handle the focus request, so whoever waits for this line can
     send keys after it. */
  printf("ready\n");
  fflush(stdout);

  long chord_at = -1;
  int next_read = 0;
  for (;;) {
    long wait = -1;
    if (chord_at >= 0 && next_read < ndelays) {
      /* Delays count from the chord, not from the previous read: with a chord at 1000 and
         "40,120", the reads fall due at 1040 and 1120, and at 1010 the wait is 30. */
      wait = chord_at + delays[next_read] - now_ms();
      if (wait <= 0) {
        XConvertSelection(d, clipboard, utf8_string, prop, w, CurrentTime);
        XFlush(d);
        ++next_read;
        continue;
      }
    }
    /* Xlib may already hold events it read from the socket, and poll would sleep through those, so
       the queue is checked first. */
    if (!XPending(d)) {
      struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, (int)wait);
      if (!XPending(d)) continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress) {
      KeySym ks = XLookupKeysym(&e.xkey, (e.xkey.state & ShiftMask) ? 1 : 0);
      if (ks == NoSymbol) ks = XLookupKeysym(&e.xkey, 0);
      const char* name = XKeysymToString(ks);
      long t = now_ms();
      printf("press %s %u %ld\n", name ? name : "?", e.xkey.state, t);
      unsigned int mods = e.xkey.state & (ControlMask | ShiftMask | Mod4Mask);
      if ((ks == XK_v || ks == XK_V) && (mods & ControlMask)) {
        chord_at = t, next_read = 0;
        printf("chord %ld\n", t);
      } else if (ks == XK_Insert && mods == ShiftMask) {
        chord_at = t, next_read = 0;
        printf("chord %ld\n", t);
      } else if (!(mods & (ControlMask | Mod4Mask))) {
        /* Zero stands for a key without a character. Latin-1 keysyms equal their code points, and
           keysyms such as 0x010020AC carry theirs in the low 24 bits. */
        unsigned long cp = 0;
        if (ks == XK_Return) cp = '\n';
        else if (ks == XK_Tab) cp = '\t';
        else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) cp = ks;
        else if ((ks & 0xFF000000UL) == 0x01000000UL) cp = ks & 0x00FFFFFFUL;
        if (cp) {
          unsigned char b[4];
          size_t n = utf8(cp, b);
          printf("char ");
          hex(b, n);
          printf("\n");
        }
      }
      fflush(stdout);
    } else if (e.type == SelectionNotify) {
      long t = now_ms();
      printf("read %ld ", t);
      /* None means the conversion failed; the line then ends without hex. */
      if (e.xselection.property != None) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = NULL;
        XGetWindowProperty(d, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &items, &after, &data);
        if (data) {
          hex(data, items);
          XFree(data);
        }
      }
      printf("\n");
      fflush(stdout);
    }
  }
}
