// The engines' own work (features, tensor copies, decoding) beside the network runs, for
// 5 s and 60 s of audio on the scripted models. Per transcription: "run_ms" is the wall time
// inside Session::Run, "engine_ms" the wall time outside it, and "engine_cpu_ms" the calling
// thread's CPU time outside it (the engine's work runs on that thread; unlike wall time it
// does not grow when the machine is busy). "engine_pct" is engine_cpu_ms over the whole wall
// time; "engine_x_realtime" is audio time per second of engine_cpu_ms, which stays
// meaningful where the scripted networks cost next to nothing.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>

#include "bench/engine_bench_families.hpp"
#include "engines/onnx/session.hpp"

namespace {

using namespace murvelle::bench;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void transcribe(benchmark::State& state, const Family& family, double seconds) {
  const auto root = fixture_root();
  if (root.empty()) return state.SkipWithError("the fixture generators failed");
  auto run = family.load(root / family.folder);
  if (!run) return state.SkipWithError(run.error().display().c_str());
  const auto audio = bench_audio(seconds);
  // Steady state: the first transcription after a load also allocates the model's buffers.
  if (auto warm = (*run)(audio); !warm) return state.SkipWithError(warm.error().display().c_str());
  double wall = 0, inside = 0, cpu = 0, inside_cpu = 0;
  for (auto _ : state) {
    const auto before = murvelle::engines::onnx::session_run_time();
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    auto r = (*run)(audio);
    const auto elapsed = Clock::now() - start;
    cpu += thread_cpu_seconds() - cpu_start;
    const auto after = murvelle::engines::onnx::session_run_time();
    if (!r) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r->text.data());
    wall += Seconds(elapsed).count();
    inside += Seconds(after.total - before.total).count();
    inside_cpu += Seconds(after.caller_cpu - before.caller_cpu).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double own_cpu = cpu - inside_cpu;
  state.counters["run_ms"] = 1e3 * inside / n;
  state.counters["engine_ms"] = 1e3 * (wall - inside) / n;
  state.counters["engine_cpu_ms"] = 1e3 * own_cpu / n;
  state.counters["engine_pct"] = wall > 0 ? 100.0 * own_cpu / wall : 0.0;
  state.counters["engine_x_realtime"] = own_cpu > 0 ? seconds * n / own_cpu : 0.0;
}

[[maybe_unused]] const bool registered = [] {
  for (const auto& family : families())
    for (double seconds : {5.0, 60.0})
      benchmark::RegisterBenchmark(
          ("BM_Transcribe/" + family.name + "/" + std::to_string(static_cast<int>(seconds)) + "s")
              .c_str(),
          [&family, seconds](benchmark::State& s) { transcribe(s, family, seconds); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(1.0)
          ->Repetitions(3)
          ->ReportAggregatesOnly(true);
  return true;
}();

}  // namespace
