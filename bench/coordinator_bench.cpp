// What a key press costs its sender while the coordinator is busy (target: under 5 us), and
// what handing work to the task runtime costs.
#include <benchmark/benchmark.h>

#include <future>
#include <latch>

#include "platform/task_runtime.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace {

using namespace murvelle;

// A start that holds the coordinator thread until released, as opening a microphone can.
class BlockingAction final : public actions::ShortcutAction {
 public:
  void start(const platform::AppHandle&, const std::string&, const std::string&) override {
    entered.count_down();
    release.get_future().wait();
  }
  void stop(const platform::AppHandle&, const std::string&, const std::string&) override {}
  std::latch entered{1};
  std::promise<void> release;
};

void BM_SendInputWhileBusy(benchmark::State& state) {
  auto action = std::make_shared<BlockingAction>();
  auto coordinator = transcription_coordinator::TranscriptionCoordinator::start(
      nullptr, {[action](const std::string&) -> std::shared_ptr<actions::ShortcutAction> { return action; },
                [] { return false; }, {}});
  coordinator->send_input("transcribe", "ctrl+space", true, false);
  action->entered.wait();
  for (auto _ : state) coordinator->send_input("transcribe", "ctrl+space", false, true);
  action->release.set_value();
  coordinator->shutdown();
}
BENCHMARK(BM_SendInputWhileBusy)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void BM_SpawnToRun(benchmark::State& state) {
  platform::TaskRuntime runtime;
  for (auto _ : state) {
    std::promise<void> ran;
    runtime.spawn([&](std::stop_token) { ran.set_value(); });
    ran.get_future().wait();
  }
}
BENCHMARK(BM_SpawnToRun)->Unit(benchmark::kMicrosecond);

void BM_SpawnBlockingResult(benchmark::State& state) {
  platform::TaskRuntime runtime;
  for (auto _ : state) benchmark::DoNotOptimize(runtime.spawn_blocking([] { return 42; }).get());
}
BENCHMARK(BM_SpawnBlockingResult)->Unit(benchmark::kMicrosecond);

}  // namespace
