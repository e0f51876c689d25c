#pragma once
// Log mel-band energies of 32-bit float samples: a filter-bank mode (pre-emphasis, FFT size
// raised to a power of two, floor 1e-10) and a log-mel mode (FFT size = frame length, values
// clamped to [1e-9, 1e9] before the logarithm).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace murvelle::engines {

enum class WindowType : uint8_t { Hamming = 0, Hann = 1 };

struct MelConfig {
  uint32_t sample_rate = 16000;
  size_t n_mels = 80;
  size_t frame_length = 400;
  size_t frame_shift = 160;
  float f_min = 0.0f;
  std::optional<float> f_max;  // absent: half the sample rate
  WindowType window = WindowType::Hamming;
  // Present: filter-bank mode with this coefficient; absent: log-mel mode.
  std::optional<float> pre_emphasis;
  bool snip_edges = true;          // filter-bank mode: frame-count rule
  bool normalize_samples = false;  // filter-bank mode: false scales samples by 32768
};

// Row-major matrix of 32-bit floats.
struct FeatureMatrix {
  size_t rows = 0;
  size_t cols = 0;
  std::vector<float> data;

  float at(size_t r, size_t c) const { return data[r * cols + c]; }
  std::span<const float> row(size_t r) const { return {data.data() + r * cols, cols}; }
  FeatureMatrix transposed() const;
};

class MelFeatureExtractor {
 public:
  explicit MelFeatureExtractor(MelConfig config) : config_(config) {}
  const MelConfig& config() const { return config_; }

  // Frames (time order) by n_mels bands. Inputs that yield no frame give 0 rows; so does a
  // configuration with frame_shift 0, frame_length below 2, n_mels 0 or sample_rate 0.
  FeatureMatrix compute(std::span<const float> samples) const;

 private:
  MelConfig config_;
};

// Periodic Hann or symmetric Hamming window.
std::vector<float> build_window(WindowType type, size_t length);

// n_mels rows by n_fft/2 + 1 columns of triangle weights, linear in frequency between
// corners evenly spaced on the mel scale 1127 ln(1 + f/700).
FeatureMatrix build_mel_filter_bank(size_t n_mels, size_t n_fft, uint32_t sample_rate,
                                    float f_min, float f_max);

}  // namespace murvelle::engines
