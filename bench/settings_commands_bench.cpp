// Command round trips through the dispatcher on a fake shell: a reply-only command (the
// bridge's own cost, per call, median and p99 over 1,000 calls) and a setter (load, change,
// atomic save) beside the bare save it contains, for their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/app/command_set.hpp"
#include "commands/settings/settings_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Commands are sent through a real dispatcher on a fake shell with a settings folder of its own,
// and the reply arrives through a callback. Each benchmark builds its own fixture, so no settings
// carry over from one to the next. The setter and the bare save write the same field with the same
// sequence of values, which makes their times comparable. The dispatcher is released before its
// folder is deleted.
struct Bench {
  Bench() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    root = fs::temp_directory_path() / ("settings_commands_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    shell = platform::FakeShell::create(root);
    dispatcher = std::make_unique<ipc::Dispatcher>(shell);
    (void)commands::register_builtin_commands(*dispatcher, {});
    (void)commands::register_settings_commands(*dispatcher);
    settings::load_settings(*shell);  // warm: store and vault opened
  }
  ~Bench() {
    dispatcher.reset();
    fs::remove_all(root);
  }
  fs::path root;
  std::shared_ptr<platform::FakeShell> shell;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
};

// Takes the vector by value because it sorts it. The index is p times the size, rounded down: for
// 1,000 values 0.5 gives index 500 and 0.99 gives 990. The min keeps p = 1 on the last element.
// The vector must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_IsPortable1000Calls(benchmark::State& state) {
  Bench b;
  std::vector<double> us;
  for (auto _ : state) {
    // Cleared every round, so the percentiles describe the last 1,000 calls and not the whole run.
    us.clear();
    for (int i = 0; i < 1000; ++i) {
      const auto start = Clock::now();
      bool replied = false;
      b.dispatcher->dispatch({"main", "is_portable", platform::Json::object()},
                             [&](Result<platform::Json> r) { replied = r.has_value(); });
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      benchmark::DoNotOptimize(replied);
    }
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
// One iteration is 1,000 calls, so a result in milliseconds reads directly as microseconds per
// call.
BENCHMARK(BM_IsPortable1000Calls)->Unit(benchmark::kMillisecond);

void BM_SetterRoundTrip(benchmark::State& state) {
  Bench b;
  uint64_t ms = 0;
  for (auto _ : state) {
    bool replied = false;
    // The delay runs 1, 2 and so on to 499, then 0, so it differs from the round before and the
    // setter has a real change to save. The flag is tested right after dispatch, so the reply must
    // come before that call returns.
    b.dispatcher->dispatch({"main", "change_paste_delay_ms_setting", {{"ms", ++ms % 500}}},
                           [&](Result<platform::Json> r) { replied = r.has_value(); });
    if (!replied) state.SkipWithError("setter failed");
  }
}
BENCHMARK(BM_SetterRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BareSave(benchmark::State& state) {
  Bench b;
  // Loaded once, outside the loop, so that the rounds contain only the save.
  auto s = settings::load_settings(*b.shell);
  uint64_t ms = 0;
  for (auto _ : state) {
    s.paste_delay_ms = ++ms % 500;
    if (!settings::save_settings(*b.shell, s)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_BareSave)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
