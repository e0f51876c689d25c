// Filter-bank and log-mel features against the numpy reference of the same formulas, on
// espeak-ng speech and a sox sweep; frame counts, floors, windows and LFR stacking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engines/features/lfr.hpp"
#include "engines/features/mel.hpp"
#include "test_support.hpp"

namespace murvelle::engines {
namespace {

using testing::read_f64;
using testing::read_wav;

MelConfig sense_voice_config() {
  MelConfig c;
  c.n_mels = 80;
  c.frame_length = 400;
  c.frame_shift = 160;
  c.f_min = 20.0f;
  c.window = WindowType::Hamming;
  c.pre_emphasis = 0.97f;
  c.snip_edges = true;
  c.normalize_samples = false;
  return c;
}

MelConfig gigaam_config() {
  MelConfig c;
  c.n_mels = 64;
  c.frame_length = 320;
  c.frame_shift = 160;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.window = WindowType::Hann;
  c.snip_edges = false;
  c.normalize_samples = true;
  return c;
}

// Compares with the 64-bit reference. Float32 FFT, pre-emphasis and sums hold to a few 1e-6 of the
// frame's largest band energy, so each band is allowed that much of absolute energy error on
// top of a relative 4e-5; values at the floor or clamp must match the floor exactly.
void expect_close(const FeatureMatrix& got, const std::vector<double>& want, double floor_log,
                  const std::string& what) {
  ASSERT_EQ(got.rows * got.cols, want.size()) << what;
  double worst = 0.0;
  for (size_t t = 0; t < got.rows; ++t) {
    double emax = 0.0;
    for (size_t m = 0; m < got.cols; ++m) emax = std::max(emax, std::exp(want[t * got.cols + m]));
    for (size_t m = 0; m < got.cols; ++m) {
      double r = want[t * got.cols + m], c = got.at(t, m);
      double e = std::exp(r);
      double allowed_energy = 4e-6 * emax + 4e-5 * e;
      double err = std::fabs(std::exp(c) - e);
      if (r <= floor_log + 1e-6) {
        // The floor itself, or energy within float noise of it.
        EXPECT_NEAR(c, floor_log, std::max(1e-5, std::log1p(allowed_energy / e)))
            << what << " frame " << t << " band " << m;
        continue;
      }
      worst = std::max(worst, err / allowed_energy);
      ASSERT_LE(err, allowed_energy) << what << " frame " << t << " band " << m << " got " << c
                                     << " want " << r;
    }
  }
  ::testing::Test::RecordProperty(what + "_worst_fraction_of_tolerance", std::to_string(worst));
}

TEST(MelFeatures, FilterBankModeMatchesReference) {
  for (std::string name : {"speech", "sweep"}) {
    auto samples = read_wav(name + ".wav");
    auto cfg = sense_voice_config();
    auto got = MelFeatureExtractor(cfg).compute(samples);
    EXPECT_EQ(got.rows, 1 + (samples.size() - 400) / 160);
    expect_close(got, read_f64(name + ".fbank.f64"), std::log(1e-10), name + "_fbank");
    cfg.snip_edges = false;
    auto padded = MelFeatureExtractor(cfg).compute(samples);
    EXPECT_EQ(padded.rows, (samples.size() + 159) / 160);
    expect_close(padded, read_f64(name + ".fbank_pad.f64"), std::log(1e-10), name + "_fbank_pad");
  }
}

TEST(MelFeatures, LogMelModeMatchesReference) {
  for (std::string name : {"speech", "sweep"}) {
    auto samples = read_wav(name + ".wav");
    auto got = MelFeatureExtractor(gigaam_config()).compute(samples);
    EXPECT_EQ(got.rows, 1 + (samples.size() - 320) / 160);
    expect_close(got, read_f64(name + ".logmel.f64"), std::log(1e-9), name + "_logmel");
  }
}

TEST(MelFeatures, WindowsAndFilterBanksMatchReference) {
  struct Case {
    const char* file;
    std::vector<float> got;
  };
  const Case windows[] = {{"hamming_400.f64", build_window(WindowType::Hamming, 400)},
                          {"hann_320.f64", build_window(WindowType::Hann, 320)}};
  for (const auto& c : windows) {
    auto want = read_f64(c.file);
    ASSERT_EQ(want.size(), c.got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c.got[i], want[i], 1e-6) << c.file << i;
  }
  const std::pair<const char*, FeatureMatrix> banks[] = {
      {"bank_80_512.f64", build_mel_filter_bank(80, 512, 16000, 20.0f, 8000.0f)},
      {"bank_64_320.f64", build_mel_filter_bank(64, 320, 16000, 0.0f, 8000.0f)}};
  for (const auto& [file, bank] : banks) {
    auto want = read_f64(file);
    ASSERT_EQ(bank.data.size(), want.size()) << file;
    // One ulp of a corner's bin position (up to 256) moves a weight by a few 1e-6.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(bank.data[i], want[i], 1e-5) << file << i;
  }
  EXPECT_EQ(build_mel_filter_bank(80, 512, 16000, 20.0f, 8000.0f).cols, 257u);
  EXPECT_EQ(build_mel_filter_bank(64, 320, 16000, 0.0f, 8000.0f).cols, 161u);
  // Column 0 lies exactly on band 0's left corner when f_min is 0.
  EXPECT_EQ(banks[1].second.at(0, 0), 0.0f);

  auto hann = build_window(WindowType::Hann, 4);
  auto hamming = build_window(WindowType::Hamming, 3);
  const float hann_want[] = {0.0f, 0.5f, 1.0f, 0.5f}, hamming_want[] = {0.08f, 1.0f, 0.08f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(hann[i], hann_want[i], 1e-6);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(hamming[i], hamming_want[i], 1e-6);
}

TEST(MelFeatures, FrameCountsFloorsAndScale) {
  struct Case {
    MelConfig cfg;
    size_t samples;
    size_t frames;
  };
  auto fb_pad = sense_voice_config();
  fb_pad.snip_edges = false;
  const Case cases[] = {
      {sense_voice_config(), 16000, 98}, {sense_voice_config(), 399, 0},
      {sense_voice_config(), 400, 1},    {fb_pad, 16000, 100},
      {fb_pad, 1, 1},                    {fb_pad, 0, 0},
      {gigaam_config(), 16000, 99},      {gigaam_config(), 319, 0},
      {gigaam_config(), 320, 1},         {gigaam_config(), 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> x(c.samples, 0.0f);
    auto f = MelFeatureExtractor(c.cfg).compute(x);
    EXPECT_EQ(f.rows, c.frames) << c.samples;
    EXPECT_EQ(f.cols, c.cfg.n_mels);
    const float floor = c.cfg.pre_emphasis ? std::log(1e-10f) : std::log(1e-9f);
    for (float v : f.data) EXPECT_FLOAT_EQ(v, floor);
  }
  EXPECT_NEAR(std::log(1e-10f), -23.02585f, 1e-4);

  // Loud input: clamped at ln(1e9) in log-mel mode only.
  std::vector<float> loud(1600);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 ? 1e6f : -1e6f);
  auto lm = MelFeatureExtractor(gigaam_config()).compute(loud);
  EXPECT_FLOAT_EQ(*std::max_element(lm.data.begin(), lm.data.end()), std::log(1e9f));
  auto fb = MelFeatureExtractor(sense_voice_config()).compute(loud);
  EXPECT_GT(*std::max_element(fb.data.begin(), fb.data.end()), std::log(1e9f));

  // x with normalize_samples true equals x / 32768 with it false.
  auto speech = read_wav("speech.wav");
  speech.resize(8000);
  auto scaled = speech;
  for (auto& s : scaled) s /= 32768.0f;
  auto a_cfg = sense_voice_config(), b_cfg = sense_voice_config();
  a_cfg.normalize_samples = true;
  EXPECT_EQ(MelFeatureExtractor(a_cfg).compute(speech).data,
            MelFeatureExtractor(b_cfg).compute(scaled).data);

  // Unusable configurations give no frames rather than a fault.
  auto zero_shift = gigaam_config();
  zero_shift.frame_shift = 0;
  EXPECT_EQ(MelFeatureExtractor(zero_shift).compute(speech).rows, 0u);
  auto short_frame = sense_voice_config();
  short_frame.frame_length = 1;
  EXPECT_EQ(MelFeatureExtractor(short_frame).compute(speech).rows, 0u);
}

TEST(MelFeatures, ToneLandsInItsBand) {
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 16000.0));
  auto f = MelFeatureExtractor(gigaam_config()).compute(tone);
  auto bank = build_mel_filter_bank(64, 320, 16000, 0.0f, 8000.0f);
  size_t bin = 1000 * 320 / 16000, want = 0;
  for (size_t m = 0; m < 64; ++m)
    if (bank.at(m, bin) > bank.at(want, bin)) want = m;
  auto row = f.row(50);
  EXPECT_EQ(static_cast<size_t>(std::max_element(row.begin(), row.end()) - row.begin()), want);
}

TEST(Lfr, StacksConsecutiveFrames) {
  FeatureMatrix f{13, 2, {}};
  for (size_t i = 0; i < 26; ++i) f.data.push_back(static_cast<float>(i));
  auto r = apply_lfr(f, 7, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows, 2u);
  EXPECT_EQ(r->cols, 14u);
  // Row 1 starts at frame 6: column j*2 + k is column k of frame 6 + j.
  EXPECT_EQ(r->at(1, 0), 12.0f);
  EXPECT_EQ(r->at(1, 13), 25.0f);
  f.rows = 12;
  f.data.resize(24);
  EXPECT_EQ(apply_lfr(f, 7, 6)->rows, 1u);
  f.rows = 6;
  f.data.resize(12);
  auto none = apply_lfr(f, 7, 6);
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(none->cols, 14u);
  EXPECT_EQ(apply_lfr(f, 0, 6).error().kind(), EngineError::Kind::Config);
  EXPECT_FALSE(apply_lfr(f, 7, 0));
  EXPECT_FALSE(apply_lfr(f, size_t{1} << 40, 1)) << "a malformed window is refused";
}

}  // namespace
}  // namespace murvelle::engines
