// The overlay's show as the dictation asks for it: show_overlay_state on a worker thread until
// the window is mapped and the main page has heard "show-overlay" (the aim is under 50 ms).
// Real GTK shell and web views, so it needs an X server: tests/e2e/with_xvfb.sh overlay_bench.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "overlay/overlay.hpp"
#include "platform/linux/gdk_monitors.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_input.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;
using namespace murvelle::platform;

// The pages take scripts from files of their own scheme only.
constexpr const char* kMain =
    R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script src="/main.js"></script></body></html>)";
// The listener is registered before "bench_ready" is sent. The rounds start only after that
// signal, so the first show cannot be emitted to a page that is not listening yet.
constexpr const char* kMainScript = R"(
window.__MURVELLE_IPC__.listen("show-overlay", () => window.__MURVELLE_IPC__.invoke("bench_seen", {}));
window.__MURVELLE_IPC__.invoke("bench_ready", {});
)";
// The overlay page has no script, so "bench_seen" can come only from the main page, and no drawing
// work of a real overlay page is in the figure.
constexpr const char* kOverlay = R"(<!doctype html><html><head><meta charset="utf-8"></head><body></body></html>)";

// Carries the page's messages from the invoke handler to the thread that runs the rounds. Both
// fields are read and written under the mutex. seen only grows, so a waiter compares it with the
// number of shows it has asked for.
struct Signals {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  int seen = 0;
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mutex);
    // The predicate is tested before sleeping and after each wake-up, so a signal that came
    // earlier is not missed. After 10 seconds the result is false.
    return cv.wait_for(lock, std::chrono::seconds(10), done);
  }
};

// Polls, since it has no event to wait for: the 1 ms sleep can add about that much to a measured
// show. A failed query counts as "not yet" and is tried again until the deadline.
bool wait_visible(Window& window, bool wanted) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    auto v = window.is_visible();
    if (v && *v == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void BM_ShowOverlayStateToPage(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X server (DISPLAY)");
    return;
  }
  // Settings and web-view data stay in a folder of this run.
  const auto home = std::filesystem::temp_directory_path() / ("overlay-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  auto shell = make_gtk_shell({"com.example.murvelle-overlay-bench", "Murvelle Bench", {}, false});
  shell->set_asset_resolver([](const std::string& path) -> Result<Asset> {
    if (path == "/main.js") return Asset{std::vector<uint8_t>(kMainScript, kMainScript + std::strlen(kMainScript)), "text/javascript"};
    // Any path other than the script and the overlay page gets the main page, so no request fails
    // here.
    const std::string page = path == "/src/overlay/index.html" ? kOverlay : kMain;
    return Asset{std::vector<uint8_t>(page.begin(), page.end()), "text/html"};
  });
  Signals signals;
  // Every command is answered with null, the two bench commands included. The lock is released
  // before the notification, so the woken thread can take it at once.
  shell->set_invoke_handler([&signals](const InvokeRequest& request, InvokeReply reply) {
    {
      std::lock_guard lock(signals.mutex);
      if (request.command == "bench_ready") signals.ready = true;
      if (request.command == "bench_seen") ++signals.seen;
    }
    signals.cv.notify_all();
    reply(Json(nullptr));
  });
  std::thread runner;
  std::string error;
  shell->set_setup_hook([&](Shell& app) -> Result<void> {
    WindowOptions main;
    main.label = "main";
    main.title = "Murvelle";
    main.width = 300;
    main.height = 200;
    if (auto window = app.create_window(main); !window) return fail(window.error());
    app.manage<Monitors>(make_gdk_monitors());
    // The simulator is optional: if it cannot be opened, the benchmark runs without it.
    if (auto sim = open_x11_input_simulator())
      app.manage(std::make_shared<clipboard::InputSimulatorState>(std::move(*sim)));
    overlay::create_recording_overlay(app);
    // The rounds wait for the pages, so they run on a thread of their own and let the hook return.
    // The handle keeps the shell alive there. The locals captured by reference stay valid because
    // the thread is joined before the function ends.
    runner = std::thread([&, handle = app.shared_from_this()] {
      auto window = handle->get_window(overlay::kOverlayLabel);
      if (!window || !signals.wait([&] { return signals.ready; })) {
        error = "the overlay or the main page did not come up";
      } else {
        int seen = 0;
        for (auto _ : state) {
          overlay::show_overlay_state(*handle, "recording");
          ++seen;
          // The show counts as done only when both have happened, in either order. In round 3 the
          // page must have reported three shows, so earlier reports cannot satisfy the wait.
          if (!signals.wait([&] { return signals.seen >= seen; }) || !wait_visible(*window, true)) {
            error = "the page never heard the show";
            break;
          }
          state.PauseTiming();
          overlay::hide_recording_overlay(*handle);
          // Without this wait the next round could find the window still visible from the last
          // show and stop its clock too early.
          if (!wait_visible(*window, false)) error = "the overlay stayed up";
          state.ResumeTiming();
          if (!error.empty()) break;
        }
      }
      // Reached on failure as well as success; it is what ends the shell's run() on the other
      // thread.
      handle->exit(0);
    });
    return {};
  });
  shell->run();
  // The thread does not exist if the setup hook failed before starting it. After the join, error
  // can be read without a lock.
  if (runner.joinable()) runner.join();
  // Settings are flushed and the shell is released before the folder they use is removed.
  settings::flush_settings();
  if (!error.empty()) state.SkipWithError(error.c_str());
  shell.reset();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

// The measuring thread mostly sleeps while others work, so its CPU time would say little;
// wall-clock time is used.
BENCHMARK(BM_ShowOverlayStateToPage)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
