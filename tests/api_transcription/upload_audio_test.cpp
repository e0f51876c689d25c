// The recording as uploaded: header fields, sample conversion and base64.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "api_transcription/upload_audio.hpp"

namespace murvelle::api_transcription {
namespace {

// Checks the WAV bytes and the base64 text made from float samples. The small readers here take
// little-endian numbers out of the encoded string, so the tests compare header fields and samples
// by value. The base64 tests start with known short strings and then check that encoding a
// recording directly equals encoding its WAV bytes.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The casts to unsigned char matter: a plain char may be negative above 0x7f and would spread its
// sign into the upper byte.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
int16_t sample(const std::string& b, size_t i) { return static_cast<int16_t>(u16(b, kWavHeaderBytes + 2 * i)); }

// With 3 samples the file has 50 bytes, the size at offset 4 is 42 and the data size at 40 is 6.
// Zero samples still give a complete header.
TEST(UploadAudio, HeaderIsCanonicalForEveryLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{16000}}) {
    SCOPED_TRACE(n);
    auto wav = samples_to_wav_bytes(std::vector<float>(n, 0.25f));
    ASSERT_TRUE(wav) << wav.error();
    ASSERT_EQ(wav->size(), 44 + 2 * n);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(u32(*wav, 4), 36 + 2 * n);
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(*wav, 16), 16u);
    EXPECT_EQ(u16(*wav, 20), 1);
    EXPECT_EQ(u16(*wav, 22), 1);
    EXPECT_EQ(u32(*wav, 24), 16000u);
    EXPECT_EQ(u32(*wav, 28), 32000u);
    EXPECT_EQ(u16(*wav, 32), 2);
    EXPECT_EQ(u16(*wav, 34), 16);
    EXPECT_EQ(wav->substr(36, 4), "data");
    EXPECT_EQ(u32(*wav, 40), 2 * n);
  }
}

// Scaling is by 32767 and clamping comes after it, so -1.0 gives -32767 and -32768 needs a larger
// input. Fractions are cut towards zero: 0.5 gives 16383.5 and becomes 16383. -1.00002 gives about
// -32767.66 and stays at -32767, while -1.00004 passes -32768 and is clamped. NaN becomes 0.
TEST(UploadAudio, SamplesAreScaledClampedAndTruncated) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},    {-1.0f, -32767}, {0.5f, 16383},     {-0.5f, -16383},   {2.0f, 32767},
      {-2.0f, -32768},  {0.00001f, 0},   {-0.00001f, 0},    {kInf, 32767},     {-kInf, -32768},
      {std::nanf(""), 0}, {-1.00002f, -32767}, {-1.00004f, -32768}, {0.0f, 0},
  };
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  auto wav = samples_to_wav_bytes(in);
  ASSERT_TRUE(wav);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sample(*wav, i), cases[i].out) << "input " << cases[i].in;
}

TEST(UploadAudio, Base64IsPaddedStandardAndOnOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);

  auto empty = samples_to_base64_wav({});
  ASSERT_TRUE(empty);
  // 44 header bytes make 15 groups of 4 characters. The last group holds two zero bytes, hence
  // "AAA=".
  EXPECT_EQ(empty->size(), 60u);
  EXPECT_EQ(empty->substr(56), "AAA=");
  EXPECT_EQ(empty->substr(0, 8), "UklGRiQA");  // "RIFF", size 36

  // 48001 samples make 96046 bytes, one more than a multiple of 3, so this long text also ends in
  // padding.
  std::vector<float> long_take(48001, -0.75f);
  auto wav = samples_to_wav_bytes(long_take);
  auto text = samples_to_base64_wav(long_take);
  ASSERT_TRUE(wav && text);
  EXPECT_EQ(text->size(), base64_length(wav->size()));
  EXPECT_EQ(*text, base64_encode(*wav));
  EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  std::string appended = "prefix:";
  // Appending must keep what the string already holds and encode just the new bytes.
  base64_append(appended, "foob");
  EXPECT_EQ(appended, "prefix:Zm9vYg==");
}

}  // namespace
}  // namespace murvelle::api_transcription
