#include "audio_toolkit/audio/file_reader.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

#include "audio_fixtures.hpp"

namespace murvelle::audio_toolkit {
namespace {

using testing::audio_fixture;

float rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return static_cast<float>(std::sqrt(sum / s.size()));
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

const std::vector<float>& reference() {
  static const std::vector<float> ref = *read_audio_file(audio_fixture("ref_16k.wav"));
  return ref;
}

TEST(ReadAudioFile, EveryFormatEndsAt16kMonoWithTheSourceLength) {
  struct Case {
    const char* file;
    float tolerance;  // largest sample difference to the reference; < 0: lossy, level only
  };
  const Case cases[] = {
      {"wav_u8.wav", 1.0f / 128},  {"wav_s24.wav", 0.0f},      {"wav_s32.wav", 0.0f},
      {"wav_f32.wav", 0.0f},       {"flac_16k.flac", 0.0f},   {"wav_44k_stereo.wav", 0.02f},
      {"wav_48k_stereo.wav", 0.02f}, {"mkv_48k_stereo.mkv", 0.02f},
      {"mkv_subtitle_first.mkv", 0.0f}, {"mp3_44k.mp3", -1},  {"aac_48k_stereo.m4a", -1},
      {"vorbis_22k.ogg", -1},      {"adpcm_ms.wav", -1},       {"adpcm_ima.wav", -1},
  };
  const auto& ref = reference();
  SF_INFO info{};
  SNDFILE* f = sf_open(audio_fixture("ref_16k.wav").c_str(), SFM_READ, &info);
  ASSERT_TRUE(f);
  sf_close(f);
  ASSERT_EQ(ref.size(), static_cast<size_t>(info.frames));  // 16 kHz mono: read as it is
  ASSERT_GT(ref.size(), 16000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = read_audio_file(audio_fixture(c.file));
    ASSERT_TRUE(got) << got.error();
    EXPECT_LE(std::abs(double(got->size()) - double(ref.size())), 480.0);
    if (c.tolerance == 0) {
      EXPECT_EQ(got->size(), ref.size());
    }
    if (c.tolerance >= 0) {
      EXPECT_LE(max_difference(*got, ref), c.tolerance);
    } else {
      EXPECT_NEAR(rms(*got) / rms(ref), 1.0f, 0.2f);
    }
  }
}

TEST(ReadAudioFile, StereoIsTheMeanOfItsChannels) {
  auto got = read_audio_file(audio_fixture("stereo_frames_16k.wav"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<float>{0.5f, 0.5f}));
}

TEST(ReadAudioFile, ShortFileIsResampledWhole) {
  auto got = read_audio_file(audio_fixture("tone_48k_1000.wav"));  // 1000 samples at 48 kHz
  ASSERT_TRUE(got) << got.error();
  EXPECT_GE(got->size(), 333u);
  EXPECT_LE(got->size(), 334u);
}

TEST(ReadAudioFile, RefusedFiles) {
  struct Case {
    std::string file;
    std::string error_start;
  };
  const Case cases[] = {
      {"playlist.m3u8", "Unsupported audio format: "},
      {"playlist_named.mp3", "Unsupported audio format: "},
      {"concat_named.wav", "Unsupported audio format: "},
      {"text_named.mp3", "Unsupported audio format: "},
      {"flac_damaged.flac", "Audio file contains no decodable samples"},
  };
  for (const auto& c : cases) {
    auto got = read_audio_file(audio_fixture(c.file));
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << c.file << ": " << got.error();
  }
  auto missing = read_audio_file("no/such/file.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot open 'no/such/file.wav': No such file or directory");
}

TEST(ResampleTo16k, LengthAndErrors) {
  auto same = resample_to_16k(std::vector<float>(2048, 0.25f), 44100);
  ASSERT_TRUE(same);
  EXPECT_NEAR(double(same->size()), 2048 * 16000.0 / 44100, 1.0);
  auto bad = resample_to_16k({0.0f}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to create resampler: ", 0), 0u);
}

}  // namespace
}  // namespace murvelle::audio_toolkit
