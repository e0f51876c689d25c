// Feature extraction speed on one core, reported as a real-time factor ("x_realtime").
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engines/features/mel.hpp"

namespace {

using murvelle::engines::MelConfig;
using murvelle::engines::MelFeatureExtractor;
using murvelle::engines::WindowType;

// Times mel feature extraction on a noisy sine wave for two configurations, each with 5 s and 60 s
// of audio. Both go through run(), which builds the signal and the extractor once and times only
// compute().
std::vector<float> audio(size_t seconds) {
  std::vector<float> x(seconds * 16000);
  // The fixed seed gives each run the same noise.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * std::sin(0.2f * static_cast<float>(i)) + noise(rng);
  return x;
}

void run(benchmark::State& state, const MelConfig& cfg) {
  const auto seconds = static_cast<size_t>(state.range(0));
  auto x = audio(seconds);
  MelFeatureExtractor extractor(cfg);
  for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(x));
  // Audio seconds per wall second.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FilterBank(benchmark::State& state) {
  MelConfig c;
  c.n_mels = 80;
  // At the 16000 samples per second that audio() produces, this is a 25 ms window moved on by 10
  // ms.
  c.frame_length = 400;
  c.frame_shift = 160;
  c.f_min = 20.0f;
  c.window = WindowType::Hamming;
  c.pre_emphasis = 0.97f;
  run(state, c);
}

void BM_LogMel(benchmark::State& state) {
  MelConfig c;
  c.n_mels = 64;
  // A 20 ms window with the same 10 ms step, so neighbouring frames overlap by half.
  c.frame_length = 320;
  c.frame_shift = 160;
  c.f_max = 8000.0f;
  c.window = WindowType::Hann;
  run(state, c);
}

BENCHMARK(BM_FilterBank)->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMel)->Arg(5)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
