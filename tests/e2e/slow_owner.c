// A clipboard owner that answers every request late: owns CLIPBOARD with argv[1] as
// UTF8_STRING, answers each request argv[2] ms after it came, prints "ready" once it owns it
// and serves until it is stopped. With argv[3], only the first answer waits argv[2] ms, later
// ones argv[3] ms, and each text answer ends in " #N", N the request's number: a late first
// answer then differs from the answers to the requests after it. Requests wait side by side,
// so a later one can be answered before an earlier one.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxWaiting = 64 };

struct Waiting {
  XSelectionRequestEvent request;
  long number;
  long due_ms;
};

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* text = argv[1];
  const long first_delay_ms = atol(argv[2]);
  const int numbered = argc > 3;
  const long later_delay_ms = numbered ? atol(argv[3]) : first_delay_ms;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  printf("ready\n");
  fflush(stdout);
  struct Waiting waiting[kMaxWaiting];
  int count = 0;
  long requests = 0;
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionRequest || count == kMaxWaiting) continue;
      ++requests;
      waiting[count].request = e.xselectionrequest;
      waiting[count].number = requests;
      waiting[count].due_ms = now_ms() + (requests == 1 ? first_delay_ms : later_delay_ms);
      ++count;
    }
    for (int i = 0; i < count;) {
      if (waiting[i].due_ms > now_ms()) {
        ++i;
        continue;
      }
      const XSelectionRequestEvent* req = &waiting[i].request;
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
        char answer[1024];
        snprintf(answer, sizeof answer, numbered ? "%s #%ld" : "%s", text, waiting[i].number);
        XChangeProperty(d, req->requestor, reply.property, utf8, 8, PropModeReplace, (const unsigned char*)answer,
                        (int)strlen(answer));
      } else {
        reply.property = None;
      }
      XSendEvent(d, req->requestor, False, NoEventMask, (XEvent*)&reply);
      XFlush(d);
      waiting[i] = waiting[--count];
    }
    long wait_ms = -1;
    for (int i = 0; i < count; ++i) {
      long left = waiting[i].due_ms - now_ms();
      if (left < 0) left = 0;
      if (wait_ms < 0 || left < wait_ms) wait_ms = left;
    }
    struct pollfd fd = {ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, (int)wait_ms);
  }
}
