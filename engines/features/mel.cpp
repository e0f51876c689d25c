/*
 * Turns a run of samples into one row of log band energies per frame. The entry point, compute(),
 * turns away unusable settings and then follows one of two separate paths, chosen by whether a
 * pre-emphasis coefficient is set. Both build the window, the filter bank and the FFT plan once,
 * then window each frame, transform it, square the magnitudes, sum them under each band's triangle
 * and take the logarithm. Nothing is kept between calls: plans and buffers are local to each one.
 */
#include "engines/features/mel.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace murvelle::engines {
namespace {

constexpr float kTwoPi = 6.2831855f;

struct FftDeleter {
  void operator()(kiss_fft_state* p) const { kiss_fft_free(p); }
};
using FftPlan = std::unique_ptr<kiss_fft_state, FftDeleter>;
struct RealFftDeleter {
  void operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }
};
using RealFftPlan = std::unique_ptr<kiss_fftr_state, RealFftDeleter>;

// The filter bank with, per band, the column range that holds its non-zero weights: the
// dot products skip the zeros, which leaves the ascending sums unchanged.
struct Bank {
  FeatureMatrix weights;
  std::vector<std::pair<size_t, size_t>> spans;
};

// Each span is half-open. A band whose weights are all zero gets an empty span, so its sum stays 0
// and the caller's floor decides its value.
Bank make_bank(size_t n_mels, size_t n_fft, uint32_t sample_rate, float f_min, float f_max) {
  Bank bank{build_mel_filter_bank(n_mels, n_fft, sample_rate, f_min, f_max), {}};
  for (size_t m = 0; m < n_mels; ++m) {
    auto row = bank.weights.row(m);
    size_t lo = 0, hi = row.size();
    while (lo < hi && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    bank.spans.emplace_back(lo, hi);
  }
  return bank;
}

// A frame length of 400 gives 512. The cap in usable() keeps the shift from overflowing and the
// result within the int that the FFT library takes.
size_t next_power_of_two(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// frame_shift is a divisor in the frame counts. A length of 1 would make the Hamming window divide
// by zero and give the real FFT an odd size, hence the minimum of 2.
bool usable(const MelConfig& c) {
  return c.frame_shift >= 1 && c.frame_length >= 2 && c.n_mels >= 1 && c.sample_rate >= 1 &&
         c.frame_length <= (size_t{1} << 24);
}

}  // namespace

FeatureMatrix FeatureMatrix::transposed() const {
  FeatureMatrix t{cols, rows, std::vector<float>(data.size())};
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) t.data[c * rows + r] = data[r * cols + c];
  return t;
}

// The two shapes differ in their divisor. For length 4, Hann divides by 4 and gives 0, 0.5, 1,
// 0.5; Hamming divides by 3 and gives 0.08, 0.77, 0.77, 0.08.
std::vector<float> build_window(WindowType type, size_t length) {
  std::vector<float> w(length);
  if (type == WindowType::Hann) {
    const float d = static_cast<float>(length);
    for (size_t n = 0; n < length; ++n)
      w[n] = 0.5f * (1.0f - std::cos(static_cast<float>(n) * kTwoPi / d));
  } else {
    const float d = static_cast<float>(length) - 1.0f;
    for (size_t n = 0; n < length; ++n)
      w[n] = 0.54f - 0.46f * std::cos(static_cast<float>(n) * kTwoPi / d);
  }
  return w;
}

FeatureMatrix build_mel_filter_bank(size_t n_mels, size_t n_fft, uint32_t sample_rate,
                                    float f_min, float f_max) {
  const size_t cols = n_fft / 2 + 1;
  FeatureMatrix bank{n_mels, cols, std::vector<float>(n_mels * cols, 0.0f)};
  auto mel = [](float f) { return 1127.0f * std::log(1.0f + f / 700.0f); };
  const float mel_lo = mel(f_min);
  const float mel_hi = mel(f_max);
  const float sr = static_cast<float>(sample_rate);
  // Two more corners than bands: band j rises from corner j to j + 1 and falls to j + 2, so
  // neighbouring triangles overlap.
  std::vector<float> bins(n_mels + 2);
  for (size_t i = 0; i < bins.size(); ++i) {
    float m = static_cast<float>(i) * (mel_hi - mel_lo) / static_cast<float>(n_mels + 1) + mel_lo;
    float hz = 700.0f * (std::exp(m / 1127.0f) - 1.0f);
    // Corners stay fractional, not rounded to a bin: 1000 Hz with a 512-point FFT at 16000 Hz
    // falls at 32.0, 1010 Hz at 32.32.
    bins[i] = hz * static_cast<float>(n_fft) / sr;
  }
  for (size_t j = 0; j < n_mels; ++j) {
    const float left = bins[j], centre = bins[j + 1], right = bins[j + 2];
    for (size_t k = 0; k < cols; ++k) {
      const float x = static_cast<float>(k);
      float w = 0.0f;
      // The strict comparisons also guard the divisions: when two corners coincide, no x lies
      // between them and that branch is never taken.
      if (left < x && x < centre)
        w = (x - left) / (centre - left);
      else if (centre <= x && x < right)
        w = (right - x) / (right - centre);
      bank.data[j * cols + k] = w;
    }
  }
  return bank;
}

FeatureMatrix MelFeatureExtractor::compute(std::span<const float> samples) const {
  const MelConfig& c = config_;
  FeatureMatrix out{0, c.n_mels, {}};
  if (!usable(c)) return out;
  const size_t n = samples.size(), L = c.frame_length, S = c.frame_shift;
  const float f_max = c.f_max.value_or(0.5f * static_cast<float>(c.sample_rate));

  if (c.pre_emphasis) {
    const float coef = *c.pre_emphasis;
    // With 1000 samples, length 400 and shift 160, snipping gives 1 + 600 / 160 = 4 full frames;
    // otherwise 1159 / 160 = 7 frames, the last ones padded with zeros. Testing n < L first keeps
    // the unsigned subtraction from wrapping.
    size_t frames = c.snip_edges ? (n < L ? 0 : 1 + (n - L) / S) : (n + S - 1) / S;
    if (frames == 0) return out;
    const size_t N = next_power_of_two(L);
    const auto window = build_window(c.window, L);
    const Bank bank = make_bank(c.n_mels, N, c.sample_rate, c.f_min, f_max);
    // The input is real and N a power of two: the half-size real transform gives the same
    // bins at half the work.
    RealFftPlan plan(kiss_fftr_alloc(static_cast<int>(N), 0, nullptr, nullptr));
    std::vector<float> x(N, 0.0f);
    std::vector<kiss_fft_cpx> spec(N / 2 + 1);
    std::vector<float> power(N / 2 + 1);
    const float scale = c.normalize_samples ? 1.0f : 32768.0f;
    out.rows = frames;
    out.data.resize(frames * c.n_mels);
    for (size_t t = 0; t < frames; ++t) {
      const size_t start = t * S;
      const size_t avail = start < n ? std::min(L, n - start) : 0;
      for (size_t j = 0; j < avail; ++j) x[j] = samples[start + j] * scale;
      // The buffer is reused, so a short frame must clear what the previous frame left behind its
      // own samples.
      std::fill(x.begin() + static_cast<std::ptrdiff_t>(avail), x.begin() + static_cast<std::ptrdiff_t>(L), 0.0f);
      // Pre-emphasis from the end, so each step reads the sample before it unchanged; then
      // the window. x[L..N) stays zero.
      for (size_t j = L - 1; j >= 1; --j) x[j] = window[j] * (x[j] - coef * x[j - 1]);
      // The first sample has no predecessor and stands in for its own. This must follow the loop,
      // whose last step still reads the raw x[0].
      x[0] = window[0] * (x[0] * (1.0f - coef));
      kiss_fftr(plan.get(), x.data(), spec.data());
      for (size_t k = 0; k < power.size(); ++k)
        power[k] = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
      float* row = out.data.data() + t * c.n_mels;
      for (size_t m = 0; m < c.n_mels; ++m) {
        const float* w = bank.weights.data.data() + m * bank.weights.cols;
        float e = 0.0f;
        for (size_t k = bank.spans[m].first; k < bank.spans[m].second; ++k) e += w[k] * power[k];
        // The floor keeps a silent band finite: ln(1e-10) is about -23.03.
        row[m] = std::log(std::max(e, 1e-10f));
      }
    }
    return out;
  }

  // In log-mel mode only full frames count; snip_edges and normalize_samples play no part here.
  // The early return also protects the unsigned subtraction below.
  if (n < L) return out;
  const size_t frames = 1 + (n - L) / S;
  const size_t bins = L / 2 + 1;
  const auto window = build_window(c.window, L);
  const Bank bank = make_bank(c.n_mels, L, c.sample_rate, c.f_min, f_max);
  // The frame length is used unrounded and may be odd, which the real transform does not accept,
  // so this path runs the complex one with zero imaginary parts.
  FftPlan plan(kiss_fft_alloc(static_cast<int>(L), 0, nullptr, nullptr));
  std::vector<kiss_fft_cpx> in(L), spec(L);
  std::vector<float> power(bins);
  out.rows = frames;
  out.data.resize(frames * c.n_mels);
  for (size_t t = 0; t < frames; ++t) {
    const float* s = samples.data() + t * S;
    for (size_t j = 0; j < L; ++j) in[j] = {s[j] * window[j], 0.0f};
    kiss_fft(plan.get(), in.data(), spec.data());
    // For real input the upper half of the spectrum mirrors the lower, so L / 2 + 1 bins are
    // enough: 201 for a length of 400.
    for (size_t k = 0; k < bins; ++k) power[k] = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
    // Column t of the spectrogram times the filter bank, written straight into row t of the
    // transposed result.
    float* row = out.data.data() + t * c.n_mels;
    for (size_t m = 0; m < c.n_mels; ++m) {
      const float* w = bank.weights.data.data() + m * bank.weights.cols;
      float v = 0.0f;
      for (size_t k = bank.spans[m].first; k < bank.spans[m].second; ++k) v += w[k] * power[k];
      row[m] = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    }
  }
  return out;
}

}  // namespace murvelle::engines
