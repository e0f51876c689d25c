#pragma once
// The 16-band level meter of the recording overlay, computed from device-rate samples.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvelle::audio_toolkit {

inline constexpr size_t kLevelBands = 16;

class AudioVisualizer {
 public:
  explicit AudioVisualizer(uint32_t sample_rate);
  ~AudioVisualizer();
  AudioVisualizer(AudioVisualizer&&) noexcept;
  AudioVisualizer& operator=(AudioVisualizer&&) noexcept;

  // Empties the collected samples (at every recording start).
  void reset() { samples_.clear(); }
  // Collects samples; once N are held, returns the 16 levels in [0, 1], lowest band first,
  // and drops everything collected (the overshoot beyond N is not carried over).
  std::optional<std::vector<float>> feed(std::span<const float> samples);

  size_t fft_size() const { return fft_size_; }
  // Half-open FFT bin ranges (lo, hi) of the bands.
  const std::array<std::pair<size_t, size_t>, kLevelBands>& bands() const { return bands_; }

  // The FFT size among 256, 512, 1024 and 2048 nearest to rate / 30; ties to the smaller.
  static size_t fft_size_for_rate(uint32_t sample_rate);

 private:
  struct Fft;
  size_t fft_size_;
  std::vector<float> window_;
  std::array<std::pair<size_t, size_t>, kLevelBands> bands_{};
  std::unique_ptr<Fft> fft_;
  std::vector<float> samples_;
};

// The "mic-level" event payload: a JSON array of the levels, each in the shortest form that
// reads back as the same f32, integral values with ".0", non-finite values as null.
std::string mic_level_payload(std::span<const float> levels);
// The same payload as a JSON value for the shell's event emission; its dump() is exactly
// mic_level_payload (the numbers are carried as the doubles nearest their short forms).
nlohmann::json mic_level_json(std::span<const float> levels);

// Lets one level event through per 33 ms. Uses a monotonic clock, so a step of the wall
// clock cannot freeze the meter. Safe to call from any thread.
class MicLevelGate {
 public:
  static constexpr uint64_t kMinIntervalMs = 33;
  // `now_ms`: a monotonic time in milliseconds.
  bool admit(uint64_t now_ms);
  bool admit_now();

 private:
  std::atomic<uint64_t> last_ms_{0};
  std::atomic<bool> any_{false};
};

}  // namespace murvelle::audio_toolkit
