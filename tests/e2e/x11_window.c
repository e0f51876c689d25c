/* Test helper: finds a top-level window by title and prints its geometry and map state,
 * or sends it a close request (WM_DELETE_WINDOW), as a window manager would. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

/* GTK also names its hidden leader window after the title: prefer the largest match. */
static void find(Display* d, Window w, const char* title, Window* best, int* best_area) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name) {
    if (strcmp(name, title) == 0) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.width * a.height > *best_area) {
        *best = w;
        *best_area = a.width * a.height;
      }
    }
    XFree(name);
  }
  Window root, parent, *kids = NULL;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) find(d, kids[i], title, best, best_area);
    if (kids) XFree(kids);
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s info|close TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 3;
  Window w = 0;
  int area = 0;
  find(d, DefaultRootWindow(d), argv[2], &w, &area);
  if (!w) {
    puts("missing");
    XCloseDisplay(d);
    return 1;
  }
  if (strcmp(argv[1], "close") == 0) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  } else {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    printf("%dx%d %s\n", a.width, a.height, a.map_state == IsViewable ? "viewable" : "hidden");
  }
  XCloseDisplay(d);
  return 0;
}
