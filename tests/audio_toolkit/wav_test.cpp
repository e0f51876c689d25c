#include "audio_toolkit/audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lib/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::audio_toolkit {
namespace {

namespace fs = std::filesystem;

class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static uint32_t u32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  murvelle::testing::TempDir temp_{"murvelle_wav"};
  fs::path dir_;
};

TEST_F(WavFiles, PlainHeaderAndSizes) {
  const std::string header =
      std::string("RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24) +
      std::string("\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00" "data\x00\x7d\x00\x00", 20);
  struct Case {
    size_t samples;
    size_t file_size;
    uint32_t riff, data;
  };
  for (const Case c : {Case{0, 44, 36, 0}, Case{16000, 32044, 32036, 32000}}) {
    const auto p = path("a.wav");
    ASSERT_TRUE(write_wav_file(p, std::vector<float>(c.samples, 0.25f)));
    const auto b = bytes(p);
    ASSERT_EQ(b.size(), c.file_size);
    EXPECT_EQ(u32(b, 4), c.riff);
    EXPECT_EQ(u32(b, 40), c.data);
    if (c.samples == 16000) {
      EXPECT_EQ(b.substr(0, 44), header);
    }
    EXPECT_TRUE(verify_wav_file(p, c.samples));
  }
}

TEST_F(WavFiles, SampleEncodingClipsAndTruncates) {
  const auto p = path("enc.wav");
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, std::nanf(""),
                                 -1.0000306f, 0.99999f};
  ASSERT_TRUE(write_wav_file(p, in));
  const auto b = bytes(p);
  ASSERT_EQ(b.size(), 44 + 2 * in.size());
  std::vector<int16_t> got(in.size());
  std::memcpy(got.data(), b.data() + 44, 2 * in.size());
  EXPECT_EQ(got, (std::vector<int16_t>{32767, -32767, 16383, -16383, 32767, -32768, 0, -32768,
                                       32766}));
}

TEST_F(WavFiles, ReplacesAnExistingFileAndLogsThePath) {
  const auto p = path("back\\slash.wav");
  ASSERT_TRUE(write_wav_file(p, std::vector<float>(16000, 0.1f)));
  testing::LogCapture logs;
  ASSERT_TRUE(write_wav_file(p, std::vector<float>(10, 0.1f)));
  EXPECT_EQ(bytes(p).size(), 64u);
  std::string quoted = "\"";
  for (char ch : p) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  EXPECT_TRUE(logs.contains("[murvelle_lib::audio_toolkit::audio::utils][DEBUG] Saved WAV file: " +
                            quoted + "\""));
}

TEST_F(WavFiles, VerificationFailures) {
  const auto p = path("ten.wav");
  ASSERT_TRUE(write_wav_file(p, std::vector<float>(10, 0.0f)));
  auto mismatch = verify_wav_file(p, 11);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "WAV sample count mismatch: expected 11, got 10");

  std::ofstream(path("text.wav")) << "not a wave file at all, just some words";
  for (const auto& bad : {path("missing.wav"), path("text.wav")}) {
    auto r = verify_wav_file(bad, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_FALSE(write_wav_file(path("no/such/folder/x.wav"), {0.0f}));
}

}  // namespace
}  // namespace murvelle::audio_toolkit
