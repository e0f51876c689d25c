// The recorder's path from a 48 kHz stereo device to 16 kHz frames: down-mix, rate
// conversion and framing. "x_realtime" is seconds of audio handled per second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/sample_convert.hpp"

namespace {

using namespace murvelle::audio_toolkit;

void BM_Stereo48kTo16kFrames(benchmark::State& state) {
  constexpr uint32_t kRate = 48000;
  const size_t chunk_frames = static_cast<size_t>(state.range(0));  // device buffer
  std::vector<float> stereo(2 * kRate);  // one second
  for (size_t i = 0; i < kRate; ++i) {
    stereo[2 * i] = 0.4f * std::sin(2 * M_PI * 440.0 * i / kRate);
    stereo[2 * i + 1] = 0.3f * std::sin(2 * M_PI * 1234.0 * i / kRate);
  }
  auto resampler = FrameResampler::create(kRate);
  FrameChunker chunker;
  std::vector<float> mono, out;
  size_t frames = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < kRate; at += chunk_frames) {
      const size_t n = std::min(chunk_frames, kRate - at);
      downmix_to_mono<float>(std::span(stereo).subspan(2 * at, 2 * n), 2, std::nullopt, mono);
      out.clear();
      (void)resampler->process(mono, out);
      chunker.push(out, [&](std::span<const float> f) { frames += f.size() == kFrameSamples; });
    }
  }
  benchmark::DoNotOptimize(frames);
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stereo48kTo16kFrames)->Arg(480)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
