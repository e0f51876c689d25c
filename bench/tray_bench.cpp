// The tray's main-thread apply (a full menu rebuild, as after a language or dictation change),
// the snapshot a request builds on its own thread, and how many applies a burst of requests
// from eight threads costs (counter "applies" per 100 requests; the aim is at most two).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/fake/fake_shell.hpp"
#include "platform/fake/fake_tray.hpp"
#include "settings/settings_store.hpp"
#include "tray/tray.hpp"

namespace {

using namespace murvelle;

// Members are initialised in the order declared, so root must stay above app, which is created
// from it. The process id in the name keeps simultaneous runs apart.
struct Fixture {
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("tray-bench-" + std::to_string(::getpid()));
  std::shared_ptr<platform::FakeShell> app = platform::FakeShell::create(root);
  std::shared_ptr<tray::TraySyncState> sync;
  Fixture() {
    tray::TraySources s;
    s.models = [] {
      std::vector<std::pair<tray::TrayModel, bool>> out;
      // Names count down while ids count up (model-0 is "Model 11"), so the list doesn't arrive in
      // name order. The flag is false for models 0, 3, 6 and 9 and true for the other eight, among
      // them the selected model-4.
      for (int i = 0; i < 12; ++i) out.push_back({{"model-" + std::to_string(i), "Model " + std::to_string(11 - i)}, i % 3 != 0});
      return out;
    };
    s.model_loaded = [] { return true; };
    s.resource_dir = MURVELLE_BENCH_RESOURCE_DIR;
    sync = std::make_shared<tray::TraySyncState>(s);
    app->manage(sync);
    app->manage<platform::TrayIcon>(std::make_shared<platform::FakeTray>());
    (void)settings::update_settings(*app, [](settings::AppSettings& a) { a.selected_model = "model-4"; });
  }
  // Settings are flushed while their directory still exists; removing it first would pull it away
  // from a pending write.
  ~Fixture() {
    settings::flush_settings();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // Makes the request from another thread and waits for it, so the reference captures stay valid
  // and the request has returned before the caller goes on.
  void request(tray::TrayIconState state) {
    std::thread([&] { tray::change_tray_icon(*app, state); }).join();
  }
};

// The state flips each time, starting with Recording, so no request repeats the one before. Thread
// and request run with the clock paused; only run_pending is timed.
void BM_ApplyRebuild(benchmark::State& state) {
  Fixture f;
  bool busy = false;
  for (auto _ : state) {
    state.PauseTiming();
    busy = !busy;
    f.request(busy ? tray::TrayIconState::Recording : tray::TrayIconState::Idle);
    state.ResumeTiming();
    f.app->run_pending();
  }
}
BENCHMARK(BM_ApplyRebuild)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(tray::build_tray_snapshot(*f.app, *f.sync, tray::TrayIconState::Idle));
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

void BM_BurstFromEightThreads(benchmark::State& state) {
  Fixture f;
  size_t applies = 0, bursts = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // Threads spin on go until all eight exist, so their requests overlap. Four send 13 and four
    // send 12: 52 + 48 = 100 per burst.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < (t < 4 ? 13 : 12); ++i) tray::refresh_tray(*f.app);
      });
    go.store(true);
    for (auto& t : threads) t.join();
    // Runs on this thread after the joins, so applies can't interleave with the burst, and what it
    // returns counts for the whole burst.
    applies += f.app->run_pending();
    ++bursts;
  }
  // An average over bursts: 30 applies in 20 bursts would show 1.5.
  state.counters["applies"] = static_cast<double>(applies) / static_cast<double>(bursts);
}
BENCHMARK(BM_BurstFromEightThreads)->Unit(benchmark::kMillisecond);

}  // namespace
