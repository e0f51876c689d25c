// Voice-activity detection on 30 ms frames. "x_realtime" is audio time per CPU time; the
// share of one core in real time is its inverse.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "audio_toolkit/audio/vad.hpp"

namespace {

using namespace murvelle::audio_toolkit;

std::vector<float> test_frames(size_t count) {
  std::vector<float> s(count * 480);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * std::sin(2 * M_PI * 220.0 * i / 16000) * std::sin(2 * M_PI * 3.0 * i / 16000);
  return s;
}

void run(benchmark::State& state, VoiceActivityDetector& vad) {
  const auto audio = test_frames(100);
  size_t i = 0, speech = 0;
  for (auto _ : state) {
    auto r = vad.push_frame(std::span(audio).subspan((i++ % 100) * 480, 480));
    speech += r && r->is_speech();
  }
  benchmark::DoNotOptimize(speech);
  state.counters["x_realtime"] = benchmark::Counter(
      0.03 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SileroFrame(benchmark::State& state) {
  auto vad = SileroVad::create(MURVELLE_SILERO_MODEL, 16000);
  if (!vad) return state.SkipWithError(vad.error().c_str());
  run(state, **vad);
}
BENCHMARK(BM_SileroFrame)->Unit(benchmark::kMicrosecond);

void BM_SmoothedSileroFrame(benchmark::State& state) {
  auto inner = SileroVad::create(MURVELLE_SILERO_MODEL, 16000);
  if (!inner) return state.SkipWithError(inner.error().c_str());
  SmoothedVad vad(std::move(*inner), 15, 15, 2);
  // The segment lines would flood the report: send standard output away while it runs.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  run(state, vad);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_SmoothedSileroFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
