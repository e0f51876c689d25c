/* Test helper: another program that holds a key combination, as a desktop tool would.
 * Grabs Control+space (also under NumLock and CapsLock) on the root window, prints "held"
 * once the server granted it and keeps it until stdin closes or the helper is killed. */
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <stdio.h>

static int refused = 0;

static int on_error(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  refused = 1;
  return 0;
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
  Window root = DefaultRootWindow(d);
  KeyCode space = XKeysymToKeycode(d, XK_space);
  const unsigned locks[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};
  for (unsigned i = 0; i < sizeof locks / sizeof locks[0]; ++i)
    XGrabKey(d, space, ControlMask | locks[i], root, True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  if (refused) {
    fprintf(stderr, "the grab was refused\n");
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  char buf[64];
  while (fgets(buf, sizeof buf, stdin)) {
  }
  XCloseDisplay(d);
  return 0;
}
