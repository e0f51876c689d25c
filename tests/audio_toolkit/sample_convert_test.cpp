/*
 * Turns interleaved integer or float samples into mono floats and compares the results, then
 * checks which input channel is kept and what gets logged about it. The mono helper passes a case
 * through downmix_to_mono and returns the vector it filled. Channel selections count from zero,
 * while the log text counts from one.
 */
#include "audio_toolkit/audio/sample_convert.hpp"

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"

namespace murvelle::audio_toolkit {
namespace {

template <class T>
std::vector<float> mono(std::vector<T> in, size_t channels, std::optional<size_t> sel = {}) {
  std::vector<float> out{42.0f};  // stale content must go
  downmix_to_mono<T>(in, channels, sel, out);
  return out;
}

using V = std::vector<float>;

TEST(SampleConvert, EncodingsAndDownmix) {
  EXPECT_EQ(mono<int16_t>({-32768, 0, 16384}, 1), (V{-1.0f, 0.0f, 0.5f}));
  // Unsigned bytes centre on 128 and scale by 1/128, so the frame {0, 255} becomes -1 and
  // 0.9921875, whose mean is -0.00390625.
  EXPECT_EQ(mono<uint8_t>({0, 255, 128, 128}, 2), (V{-0.00390625f, 0.0f}));
  EXPECT_EQ(mono<uint8_t>({0, 255, 128, 128}, 2, 1), (V{0.9921875f, 0.0f}));
  EXPECT_EQ(mono<int8_t>({-128, 127}, 1), (V{-1.0f, 0.9921875f}));
  EXPECT_EQ(mono<int32_t>({INT32_MIN, 1 << 30}, 1), (V{-1.0f, 0.5f}));
  EXPECT_EQ(mono<float>({1.5f, -3.0f}, 1), (V{1.5f, -3.0f}));  // no clamping
  EXPECT_EQ(mono<int16_t>({16384, 16384, 0, 0, 16384}, 2), (V{0.5f, 0.0f}));  // partial frame
  EXPECT_EQ(mono<float>({}, 2), V{});
  EXPECT_EQ(mono<float>({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, 2), (V{0.3f, 0.6f}));
}

TEST(SampleConvert, ChannelSelectionIsLoggedCountingFromOne) {
  struct Case {
    std::optional<size_t> selected;
    size_t channels;
    std::optional<size_t> kept;
    std::string line;
  };
  const std::string t = "[murvelle_lib::audio_toolkit::audio::recorder]";
  const Case cases[] = {
      {std::nullopt, 1, std::nullopt, t + "[INFO] Averaging all 1 input channels"},
      {1, 2, 1, t + "[INFO] Using selected input channel: 2"},
      {2, 2, std::nullopt,
       t + "[WARN] Selected input channel 3 is out of range for a 2-channel device; averaging "
           "all channels instead"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    EXPECT_EQ(select_input_channel(c.selected, c.channels), c.kept);
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace murvelle::audio_toolkit
