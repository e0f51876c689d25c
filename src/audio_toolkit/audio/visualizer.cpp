/*
 * Turns microphone samples into sixteen smoothed level values and formats them as JSON. The
 * constructor derives the FFT size, the window and the band ranges from the device rate, so a new
 * rate needs a new object. feed() collects samples until one FFT's worth is held, then transforms,
 * measures, smooths and starts over. The gate decides by elapsed time alone whether a level event
 * may go out.
 */
#include "audio_toolkit/audio/visualizer.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace murvelle::audio_toolkit {

struct AudioVisualizer::Fft {
  struct CfgDeleter {
    void operator()(kiss_fft_state* cfg) const { kiss_fft_free(cfg); }
  };
  std::unique_ptr<kiss_fft_state, CfgDeleter> cfg;
  std::vector<kiss_fft_cpx> in, out;

  explicit Fft(size_t n)
      : cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in(n), out(n) {}
};

size_t AudioVisualizer::fft_size_for_rate(uint32_t sample_rate) {
  // 48000 / 30 = 1600 picks 2048 (448 away, against 576 for 1024), while 44100 / 30 = 1470 picks
  // 1024.
  const double target = std::max(0.0, std::round(static_cast<double>(sample_rate) / 30.0));
  size_t best = 256;
  for (size_t n : {512u, 1024u, 2048u})
    if (std::abs(static_cast<double>(n) - target) < std::abs(static_cast<double>(best) - target))
      best = n;
  return best;
}

AudioVisualizer::AudioVisualizer(uint32_t sample_rate)
    : fft_size_(fft_size_for_rate(sample_rate)),
      window_(fft_size_),
      fft_(std::make_unique<Fft>(fft_size_)) {
  const float n = static_cast<float>(fft_size_);
  for (size_t i = 0; i < fft_size_; ++i)
    window_[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / n));

  const float rate = static_cast<float>(sample_rate);
  const float half = rate * 0.5f;
  const float fmin = std::min(half, 400.0f);
  const float fmax = std::min(half, 4000.0f);
  const size_t nyquist_bin = fft_size_ / 2;
  auto to_bin = [&](float hz) -> size_t {
    const float bin = hz * n / rate;
    return bin > 0.0f ? static_cast<size_t>(bin) : 0;
  };
  // Band edges follow the square of the position, so low bands are narrow and high ones wide. At
  // 16000 Hz with N = 512 the first band is {12, 13} and the last {114, 128}.
  for (size_t i = 0; i < kLevelBands; ++i) {
    const float a = static_cast<float>(i) * 0.0625f;
    const float b = static_cast<float>(i + 1) * 0.0625f;
    size_t lo = to_bin(a * a * (fmax - fmin) + fmin);
    size_t hi = to_bin(b * b * (fmax - fmin) + fmin);
    // At 48000 Hz both edges of the first band fall in bin 17, so it is widened to {17, 18}; the
    // next band, {17, 19}, shares that bin.
    if (hi <= lo) hi = lo + 1;
    bands_[i] = {std::min(lo, nyquist_bin), std::min(hi, nyquist_bin)};
  }
  samples_.reserve(2 * fft_size_);
}

// Defaulted here because deleting through the unique_ptr needs the complete Fft type.
AudioVisualizer::~AudioVisualizer() = default;
AudioVisualizer::AudioVisualizer(AudioVisualizer&&) noexcept = default;
AudioVisualizer& AudioVisualizer::operator=(AudioVisualizer&&) noexcept = default;

std::optional<std::vector<float>> AudioVisualizer::feed(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  const size_t n = fft_size_;
  if (samples_.size() < n) return std::nullopt;

  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += samples_[i];
  const float mean = sum / static_cast<float>(n);
  for (size_t i = 0; i < n; ++i) fft_->in[i] = {(samples_[i] - mean) * window_[i], 0.0f};
  kiss_fft(fft_->cfg.get(), fft_->in.data(), fft_->out.data());

  std::vector<float> levels(kLevelBands, 0.0f);
  for (size_t b = 0; b < kLevelBands; ++b) {
    const auto [lo, hi] = bands_[b];
    if (!(lo < hi && hi <= n / 2)) continue;
    float power = 0.0f;
    for (size_t k = lo; k < hi; ++k) {
      const float mag = std::hypot(fft_->out[k].r, fft_->out[k].i);
      power += mag * mag;
    }
    power /= static_cast<float>(hi - lo);
    // -68 dB maps to x = 0 and -30 dB to x = 1, so -49 dB gives 0.5 and a level of about 0.74. The
    // -80 dB branch avoids the log of zero and also takes a NaN power.
    const float db =
        power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / static_cast<float>(n)) : -80.0f;
    const float x = std::min(1.0f, std::max(0.0f, (db + 68.0f) / 38.0f));
    levels[b] = std::min(1.0f, std::max(0.0f, std::pow(x * 1.3f, 0.7f)));
  }
  // Runs in place, so levels[j - 1] is already smoothed here; the first and last bands keep their
  // own values.
  for (size_t j = 1; j + 1 < kLevelBands; ++j)
    levels[j] = (0.15f * levels[j - 1] + 0.7f * levels[j]) + 0.15f * levels[j + 1];

  samples_.clear();
  return levels;
}

std::string mic_level_payload(std::span<const float> levels) {
  std::string out = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    const float v = levels[i];
    if (!std::isfinite(v)) {
      out += "null";
      continue;
    }
    const std::string text = fmt::format("{}", v);
    out += text;
    if (text.find_first_of(".e") == std::string::npos) out += ".0";
  }
  out += ']';
  return out;
}

nlohmann::json mic_level_json(std::span<const float> levels) {
  // Parsing the text keeps 0.1f as 0.1; widening the float directly would dump
  // 0.10000000149011612.
  return nlohmann::json::parse(mic_level_payload(levels));
}

bool MicLevelGate::admit(uint64_t now_ms) {
  // The first call passes whatever its time. After a pass at 100, 132 is refused and 133 passes; a
  // refusal leaves last_ms_ alone, and a time before the last one counts as zero elapsed.
  if (any_.load(std::memory_order_relaxed)) {
    const uint64_t last = last_ms_.load(std::memory_order_relaxed);
    const uint64_t elapsed = now_ms >= last ? now_ms - last : 0;
    if (elapsed < kMinIntervalMs) return false;
  }
  last_ms_.store(now_ms, std::memory_order_relaxed);
  any_.store(true, std::memory_order_relaxed);
  return true;
}

bool MicLevelGate::admit_now() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return admit(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

}  // namespace murvelle::audio_toolkit
