// The key hook's round trips on a real X server, each an XTest press sent and timed until it
// lands: the bare XInput2 raw event (what any observer gets at best), a space reaching the
// focused window with no grab and through a grab the rules replay, a grabbed press reaching
// the listener's queue (the hook decided while the keyboard was frozen), and a press reaching
// the binding's action through the hotkey manager and the manager thread. Also the wake-ups
// per second of an idle program with the shortcuts live.
// Needs an X server: tests/e2e/with_xvfb.sh build/bench/key_hook_bench.
#include <dirent.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "transcription_coordinator/shortcut_action.hpp"
#include "keys/listener_core.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/key_hook.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/tovik_keys.hpp"

// Last: Xlib's macros (None, True, Status…) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace murvelle;
using Clock = std::chrono::steady_clock;

// XTest from a connection of its own, as xdotool would type.
struct Typist {
  Display* d = XOpenDisplay(nullptr);
  explicit operator bool() const { return d != nullptr; }
  ~Typist() {
    if (d) XCloseDisplay(d);
  }
  unsigned code(KeySym sym) const { return XKeysymToKeycode(d, sym); }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d, code(sym), down, CurrentTime);
    XFlush(d);
  }
  void sync() { XSync(d, False); }
};

// A focused window that reports the key presses reaching it.
struct Probe {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t w = xcb_generate_id(c);
  Probe() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c, w);
    sync();
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    sync();
  }
  ~Probe() { xcb_disconnect(c); }
  void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  // Blocks until `code` is pressed in the window; false when the connection ends.
  bool wait_press(unsigned code) {
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      bool hit = (e->response_type & 0x7f) == XCB_KEY_PRESS &&
                 reinterpret_cast<xcb_key_press_event_t*>(e)->detail == code;
      free(e);
      if (hit) return true;
    }
    return false;
  }
  void drain() {
    sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) free(e);
  }
};

// Median and p99 of the timed samples, in microseconds.
void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

bool has_display(benchmark::State& state) {
  // The server resets whenever its last client leaves; one idle client keeps it up between
  // the benchmarks, so none connects while it resets.
  static xcb_connection_t* const keep = std::getenv("DISPLAY") ? xcb_connect(nullptr, nullptr) : nullptr;
  if (keep && !xcb_connection_has_error(keep)) return true;
  state.SkipWithError("needs an X server (DISPLAY)");
  return false;
}

keys::Hotkey hotkey(const char* text) { return *keys::parse_hotkey(text); }

void BM_BareRawEventArrival(benchmark::State& state) {
  if (!has_display(state)) return;
  Typist typist;
  if (!typist) return state.SkipWithError("cannot open the display for XTest");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* xi = xcb_get_extension_data(c, &xcb_input_id);
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
  xcb_input_xi_select_events(c, root, 1, &mask.head);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  const unsigned f12 = typist.code(XK_F12);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    typist.key(XK_F12, true);
    for (bool seen = false; !seen;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c);
      if (!e) break;
      auto* g = reinterpret_cast<xcb_ge_generic_event_t*>(e);
      seen = (e->response_type & 0x7f) == XCB_GE_GENERIC && g->extension == xi->major_opcode &&
             g->event_type == XCB_INPUT_RAW_KEY_PRESS &&
             reinterpret_cast<xcb_input_raw_key_press_event_t*>(e)->detail == f12;
      free(e);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    typist.key(XK_F12, false);
  }
  report(state, us);
  xcb_disconnect(c);
}
BENCHMARK(BM_BareRawEventArrival)->Iterations(300)->UseRealTime();

// A space typed with left Ctrl held reaches the focus: with no hook (range 0), and through the
// hook's grab of ctrl_right+space, which the rules replay since the wrong Ctrl is held (1).
void BM_SpaceToFocus(benchmark::State& state) {
  if (!has_display(state)) return;
  Typist typist;
  if (!typist) return state.SkipWithError("cannot open the display for XTest");
  Probe probe;
  auto blocking = std::make_shared<keys::BlockingSet>();
  auto queue = std::make_shared<keys::EventQueue>();
  std::unique_ptr<platform::KeyHook> hook;
  if (state.range(0)) {
    auto started = platform::start_x11_key_hook(std::make_shared<keys::HookCore>(blocking, queue));
    if (!started) return state.SkipWithError(started.error().c_str());
    hook = std::move(*started);
    auto h = hotkey("ctrl_right+space");
    {
      std::lock_guard lock(blocking->mutex);
      blocking->hotkeys.insert(h);
    }
    if (auto r = hook->grab(h); !r) return state.SkipWithError(r.error().c_str());
  }
  const unsigned space = typist.code(XK_space);
  typist.key(XK_Control_L, true);
  typist.sync();
  probe.drain();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    typist.key(XK_space, true);
    if (!probe.wait_press(space)) return state.SkipWithError("the probe window lost its connection");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    typist.key(XK_space, false);
    while (queue->try_pop()) {
    }
  }
  typist.key(XK_Control_L, false);
  typist.sync();
  report(state, us);
}
BENCHMARK(BM_SpaceToFocus)->ArgName("replayed_by_hook")->Arg(0)->Arg(1)->Iterations(300)->UseRealTime();

// ctrl+space blocked: the grabbed press until the listener's queue has it, that is until the
// rules have decided and the frozen keyboard is let go.
void BM_SwallowedPressToDecision(benchmark::State& state) {
  if (!has_display(state)) return;
  Typist typist;
  if (!typist) return state.SkipWithError("cannot open the display for XTest");
  auto blocking = std::make_shared<keys::BlockingSet>();
  auto queue = std::make_shared<keys::EventQueue>();
  auto started = platform::start_x11_key_hook(std::make_shared<keys::HookCore>(blocking, queue));
  if (!started) return state.SkipWithError(started.error().c_str());
  auto hook = std::move(*started);
  auto h = hotkey("ctrl+space");
  {
    std::lock_guard lock(blocking->mutex);
    blocking->hotkeys.insert(h);
  }
  if (auto r = hook->grab(h); !r) return state.SkipWithError(r.error().c_str());
  typist.key(XK_Control_L, true);
  typist.sync();
  while (queue->pop_for(std::chrono::milliseconds(200))) {
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    typist.key(XK_space, true);
    for (;;) {
      auto e = queue->pop_for(std::chrono::seconds(5));
      if (!e) return state.SkipWithError("the hook reported nothing");
      if (e->key == keys::Key::Space && e->is_key_down) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    typist.key(XK_space, false);
    while (auto e = queue->pop_for(std::chrono::seconds(5)))
      if (e->key == keys::Key::Space && !e->is_key_down) break;
  }
  typist.key(XK_Control_L, false);
  typist.sync();
  report(state, us);
}
BENCHMARK(BM_SwallowedPressToDecision)->Iterations(300)->UseRealTime();

// The binding's action, as the program's shortcut layer starts and stops it.
struct TimedAction : actions::ShortcutAction {
  std::mutex mutex;
  std::condition_variable cv;
  int starts = 0, stops = 0;
  void start(const platform::AppHandle&, const std::string&, const std::string&) override { bump(starts); }
  void stop(const platform::AppHandle&, const std::string&, const std::string&) override { bump(stops); }
  void bump(int& n) {
    std::lock_guard lock(mutex);
    ++n;
    cv.notify_all();
  }
  bool wait(int& n, int at_least) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return n >= at_least; });
  }
};

struct LiveShortcuts {
  std::shared_ptr<platform::FakeShell> app;
  std::shared_ptr<TimedAction> action = std::make_shared<TimedAction>();
  std::string error;
  explicit LiveShortcuts(const std::filesystem::path& home) : app(platform::FakeShell::create(home)) {
    auto services = std::make_shared<shortcut::KeyboardServices>();
    services->key_hooks = [](std::shared_ptr<keys::HookCore> core) { return platform::start_x11_key_hook(std::move(core)); };
    app->manage(services);
    auto table = std::make_shared<actions::ActionTable>();
    table->find = [a = action](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
      return id == "bench" ? a : nullptr;
    };
    app->manage(table);
    if (auto r = shortcut::tovik_keys::init_shortcuts(*app); !r) {
      error = r.error();
      return;
    }
    // The stored dictation binding holds ctrl+space; the bench's own action takes it over.
    auto state = app->try_state<shortcut::tovik_keys::TovikKeysState>();
    (void)state->unregister_binding("transcribe");
    if (auto r = state->register_binding({"bench", "", "", "", "ctrl+space"}); !r) error = r.error();
  }
  ~LiveShortcuts() {
    if (auto state = app->try_state<shortcut::tovik_keys::TovikKeysState>())
      (void)state->unregister_binding("bench");
  }
};

std::filesystem::path scratch_home() {
  char name[] = "/tmp/murvelle_key_hook_bench_XXXXXX";
  return mkdtemp(name) ? std::filesystem::path(name) : std::filesystem::temp_directory_path();
}

void BM_PressToBindingAction(benchmark::State& state) {
  if (!has_display(state)) return;
  auto home = scratch_home();
  {
    LiveShortcuts live(home);
    if (!live.error.empty()) return state.SkipWithError(live.error.c_str());
    Typist typist;
    if (!typist) return state.SkipWithError("cannot open the display for XTest");
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
      ++n;
      // Presses come at any moment, not right after the previous delivery: spread them over
      // 10 ms (once the length of the manager thread's poll, so runs stay comparable).
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds((n * 3700) % 10000));
      state.ResumeTiming();
      typist.key(XK_Control_L, true);
      auto t0 = Clock::now();
      typist.key(XK_space, true);
      if (!live.action->wait(live.action->starts, n)) return state.SkipWithError("the action never started");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      typist.key(XK_space, false);
      typist.key(XK_Control_L, false);
      if (!live.action->wait(live.action->stops, n)) return state.SkipWithError("the action never stopped");
    }
    report(state, us);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_PressToBindingAction)->Iterations(100)->UseRealTime();

// Context switches of every thread of this process but the calling one.
long other_threads_switches() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          total += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(dir);
  }
  return total;
}

// Nothing typed for two seconds: how often the shortcut threads (key hook, hotkey manager,
// manager thread) wake up, with the bare key hook alone for comparison (range 0).
void BM_IdleWakeupsPerSecond(benchmark::State& state) {
  if (!has_display(state)) return;
  auto home = scratch_home();
  {
    std::unique_ptr<LiveShortcuts> live;
    std::unique_ptr<platform::KeyHook> hook;
    if (state.range(0)) {
      live = std::make_unique<LiveShortcuts>(home);
      if (!live->error.empty()) return state.SkipWithError(live->error.c_str());
    } else {
      auto started = platform::start_x11_key_hook(
          std::make_shared<keys::HookCore>(std::make_shared<keys::BlockingSet>(), std::make_shared<keys::EventQueue>()));
      if (!started) return state.SkipWithError(started.error().c_str());
      hook = std::move(*started);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up settled
    double rate = 0;
    for (auto _ : state) {
      long before = other_threads_switches();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rate = (other_threads_switches() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
    }
    state.counters["wakeups_per_s"] = rate;
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_IdleWakeupsPerSecond)->ArgName("shortcuts_live")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace
