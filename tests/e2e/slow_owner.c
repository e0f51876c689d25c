// A clipboard owner that answers every request late: owns CLIPBOARD with argv[1] as
// UTF8_STRING, waits argv[2] ms before each answer, prints "ready" once it owns it and
// serves until it is stopped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* text = argv[1];
  const long delay_ms = atol(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionRequest) continue;
    XSelectionRequestEvent* req = &e.xselectionrequest;
    struct timespec pause = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
    XSelectionEvent reply = {0};
    reply.type = SelectionNotify;
    reply.requestor = req->requestor;
    reply.selection = req->selection;
    reply.target = req->target;
    reply.time = req->time;
    reply.property = req->property == None ? req->target : req->property;
    if (req->target == targets) {
      Atom list[] = {targets, utf8};
      XChangeProperty(d, req->requestor, reply.property, XA_ATOM, 32, PropModeReplace, (unsigned char*)list, 2);
    } else if (req->target == utf8) {
      XChangeProperty(d, req->requestor, reply.property, utf8, 8, PropModeReplace, (const unsigned char*)text,
                      (int)strlen(text));
    } else {
      reply.property = None;
    }
    XSendEvent(d, req->requestor, False, NoEventMask, (XEvent*)&reply);
    XFlush(d);
  }
}
