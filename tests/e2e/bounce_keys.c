// Presses a chord and bounces its key: MODIFIER down, KEY down and up, then GAP ms later KEY
// down and up again, MODIFIER up. Usage: bounce_keys MODIFIER KEY GAP_MS (keysym names).
// All six go to the server in one flush, the second press with a delay that the server itself
// keeps: a client descheduled on a loaded machine (xdotool sleeping between its commands)
// would spread the presses further apart than GAP by the server's own clock.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: bounce_keys MODIFIER KEY GAP_MS\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  const KeyCode mod = XKeysymToKeycode(d, XStringToKeysym(argv[1]));
  const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
  const unsigned long gap = strtoul(argv[3], NULL, 10);
  if (!mod || !key) return 1;
  XTestFakeKeyEvent(d, mod, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, key, True, gap);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, mod, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
