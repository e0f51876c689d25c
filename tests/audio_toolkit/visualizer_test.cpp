/*
 * Follows audio through the level meter: the sample rate picks an FFT size and 16 frequency bands,
 * feed() gathers samples until one FFT is full and returns a level per band, and the levels are
 * written as JSON. A separate gate limits how often level events go out.
 */
#include "audio_toolkit/audio/visualizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace murvelle::audio_toolkit {
namespace {

using Bands = std::vector<std::pair<size_t, size_t>>;

Bands bands_of(uint32_t rate) {
  AudioVisualizer v(rate);
  return Bands(v.bands().begin(), v.bands().end());
}

TEST(AudioVisualizer, FftSizeAndBandsPerRate) {
  // The sizes follow the power of two nearest to rate / 30, with midpoints going down: 48000 / 30
  // = 1600 lies above 1536 and gives 2048, while exactly 1536 gives 1024. At 96000 the size is
  // still 2048.
  const std::pair<uint32_t, size_t> sizes[] = {
      {8000, 256},   {16000, 512},  {22050, 512},       {44100, 1024},
      {48000, 2048}, {96000, 2048}, {384 * 30, 256},    {768 * 30, 512},
      {1536 * 30, 1024}};
  for (auto [rate, n] : sizes) EXPECT_EQ(AudioVisualizer::fft_size_for_rate(rate), n) << rate;

  // Pairs are half-open bin ranges. Bins are 23.4 Hz wide here and 31.25 Hz at 16 kHz, so both
  // tables span roughly 400 to 4000 Hz.
  EXPECT_EQ(bands_of(48000),
            (Bands{{17, 18}, {17, 19}, {19, 22}, {22, 26}, {26, 32}, {32, 38}, {38, 46}, {46, 55},
                   {55, 65}, {65, 77}, {77, 89}, {89, 103}, {103, 118}, {118, 134}, {134, 152},
                   {152, 170}}));
  EXPECT_EQ(bands_of(16000),
            (Bands{{12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24}, {24, 29}, {29, 34}, {34, 41},
                   {41, 49}, {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114},
                   {114, 128}}));
}

TEST(AudioVisualizer, OneVectorPerFftSizeAndOvershootIsDropped) {
  AudioVisualizer v(16000);  // N = 512
  std::vector<float> zeros(1023, 0.0f);
  EXPECT_FALSE(v.feed(std::span(zeros).first(511)));
  auto levels = v.feed(std::span(zeros).first(1));
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, std::vector<float>(16, 0.0f));
  EXPECT_TRUE(v.feed(zeros));                           // 2N - 1: one vector ...
  // Had the 511 spare samples been kept, these 511 would have completed another 512.
  EXPECT_FALSE(v.feed(std::span(zeros).first(511)));    // ... and nothing carried over
  // Drops the 511 samples now waiting; otherwise the single sample below would complete a vector.
  v.reset();
  EXPECT_FALSE(v.feed(std::span(zeros).first(1)));
}

TEST(AudioVisualizer, ToneFillsItsBandAndSmoothsIntoNeighbours) {
  // 48 kHz, N = 2048: a tone exactly on bin 35 lies only in band 5 (bins 32..37).
  AudioVisualizer v(48000);
  std::vector<float> tone(2048);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 35.0 * i / 2048.0));
  auto levels = v.feed(tone);
  ASSERT_TRUE(levels);
  EXPECT_EQ(mic_level_json(*levels).dump(), mic_level_payload(*levels));
  // Smoothing runs in place from left to right as 0.7 * own + 0.15 * (left + right), with the left
  // value already smoothed. Band 5 starts at 1: band 4 gets 0.15, band 5 gets 0.7 + 0.15 * 0.15 =
  // 0.7225, and later bands shrink by 0.15 each. The last band is not smoothed and stays 0.
  EXPECT_EQ(mic_level_payload(*levels),
            "[0.0,0.0,0.0,0.0,0.15,0.72249997,0.108375,0.01625625,0.0024384377,0.00036576565,"
            "5.486485e-05,8.229727e-06,1.2344592e-06,1.8516889e-07,2.7775334e-08,0.0]");
}

TEST(MicLevelPayload, ShortestFormsAndNull) {
  const float levels[] = {1.0f, 0.0f, 0.7f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
  // JSON has no NaN or infinity, so both become null.
  EXPECT_EQ(mic_level_payload(levels), "[1.0,0.0,0.7,null,null]");
  EXPECT_EQ(mic_level_json(levels).dump(), "[1.0,0.0,0.7,null,null]");
}

TEST(MicLevelGate, AtMostOneEventPer33Milliseconds) {
  MicLevelGate gate;
  EXPECT_TRUE(gate.admit(1000));
  EXPECT_FALSE(gate.admit(1020));
  // The interval is measured from the last admitted event, 1000, not from the rejected 1020.
  EXPECT_TRUE(gate.admit(1033));
  EXPECT_FALSE(gate.admit(1000));  // out of order: dropped, not frozen
  EXPECT_TRUE(gate.admit(1066));
}

}  // namespace
}  // namespace murvelle::audio_toolkit
