// Times a start to its first window by X events: listens for the root window's map events
// before starting the command, and stops at the MapNotify of a top-level window whose
// _NET_WM_PID is the started process. Prints the milliseconds from spawn to that map, then
// ends the process (and its group). Nothing polls the window tree, so the measuring costs
// the measured start nothing.
// Usage: startup_map_timer TIMEOUT_SECONDS COMMAND [ARGS...]
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), NULL);
  xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return a;
}

static long window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), NULL);
  long pid = -1;
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) pid = *(uint32_t*)xcb_get_property_value(r);
  free(r);
  return pid;
}

static long group_pss_kib(pid_t group) {
  long total = 0;
  DIR* proc = opendir("/proc");
  struct dirent* d;
  while (proc && (d = readdir(proc))) {
    const long pid = atol(d->d_name);
    if (pid <= 0 || getpgid((pid_t)pid) != group) continue;
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%ld/smaps_rollup", pid);
    FILE* f = fopen(path, "r");
    while (f && fgets(line, sizeof line, f))
      if (strncmp(line, "Pss:", 4) == 0) total += atol(line + 4);
    if (f) fclose(f);
  }
  if (proc) closedir(proc);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s TIMEOUT_SECONDS COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const double timeout_ms = atof(argv[1]) * 1000;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_void_cookie_t selected = xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask);
  free(xcb_request_check(c, selected));  // the selection holds before the start
  const xcb_atom_t pid_atom = atom(c, "_NET_WM_PID");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The started program's own output would mix with the figures on standard output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t child;
  const double start = now_ms();
  if (posix_spawnp(&child, argv[2], &quiet, &attr, argv + 2, environ) != 0) {
    perror("spawn");
    return 2;
  }
  double shown = -1;
  while (shown < 0) {
    xcb_generic_event_t* e;
    while (shown < 0 && (e = xcb_poll_for_event(c))) {
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
        xcb_map_notify_event_t* m = (xcb_map_notify_event_t*)e;
        if (!m->override_redirect && window_pid(c, m->window, pid_atom) == child) shown = now_ms();
      }
      free(e);
    }
    if (shown >= 0) break;
    if (xcb_connection_has_error(c) || waitpid(child, NULL, WNOHANG) == child) break;
    const double left = timeout_ms - (now_ms() - start);
    if (left <= 0) break;
    struct pollfd p = {xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, left < 100 ? (int)left : 100);  // 100 ms: to notice a child that ended
  }
  if (shown >= 0) {
    // With MAP_TIMER_SETTLE=N: N seconds later, the PSS of the process group (the program
    // and its web processes) as a second figure.
    const char* settle = getenv("MAP_TIMER_SETTLE");
    if (settle && atoi(settle) > 0) {
      sleep((unsigned)atoi(settle));
      printf("%.1f %ld\n", shown - start, group_pss_kib(child));
    } else {
      printf("%.1f\n", shown - start);
    }
  }
  fflush(stdout);
  kill(-child, SIGTERM);
  waitpid(child, NULL, 0);
  xcb_disconnect(c);
  return shown >= 0 ? 0 : 1;
}
