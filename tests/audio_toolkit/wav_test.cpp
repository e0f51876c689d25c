/*
 * Writes, verifies, probes and reads WAV files in a temporary folder. The writing tests compare
 * raw bytes on disk with the expected header and 16-bit values. The reading tests mostly build
 * their input with wav_bytes, which can produce layouts and damaged files that write_wav_file does
 * not. Both directions scale by 32767, so a written recording reads back as the 16-bit values it
 * holds.
 */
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
  // Copying the bytes avoids an unaligned read. The value is taken in the machine's byte order, so
  // it matches the file's little-endian fields on a little-endian host.
  static uint32_t u32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  // The fixture is built anew for each test, so file names can repeat between tests.
  murvelle::testing::TempDir temp_{"murvelle_wav"};
  fs::path dir_;
};

TEST_F(WavFiles, PlainHeaderAndSizes) {
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion would stop. The break before "data" keeps its first letters from being read as part
  // of the hex escape.
  const std::string header =
      std::string("RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24) +
      std::string("\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00" "data\x00\x7d\x00\x00", 20);
  struct Case {
    size_t samples;
    size_t file_size;
    uint32_t riff, data;
  };
  // 16000 samples take 32000 data bytes; the RIFF size adds 36 to that and the whole file 44.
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
  // Values are multiplied by 32767, cut towards zero and limited to the 16-bit range: 0.5 gives
  // 16383.5 and so 16383, and 0.99999 gives 32766. -1 lands on -32767, and only inputs beyond it
  // reach -32768. NaN becomes 0.
  EXPECT_EQ(got, (std::vector<int16_t>{32767, -32767, 16383, -16383, 32767, -32768, 0, -32768,
                                       32766}));
}

TEST_F(WavFiles, ReplacesAnExistingFileAndLogsThePath) {
  const auto p = path("back\\slash.wav");
  ASSERT_TRUE(write_wav_file(p, std::vector<float>(16000, 0.1f)));
  testing::LogCapture logs;
  ASSERT_TRUE(write_wav_file(p, std::vector<float>(10, 0.1f)));
  // 44 header bytes and 10 * 2 data bytes: nothing of the longer first file is left.
  EXPECT_EQ(bytes(p).size(), 64u);
  // The path is logged in quotes with its backslashes doubled, so the expected text is built the
  // same way.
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
    // Expecting zero samples makes sure an unreadable file is not mistaken for an empty recording.
    auto r = verify_wav_file(bad, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().empty());
  }
  // Missing parent folders are not created.
  EXPECT_FALSE(write_wav_file(path("no/such/folder/x.wav"), {0.0f}));
}

// A canonical header (format tag 1 = integer PCM, 3 = float) before `data`.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint16_t bits, const std::string& data) {
  // Emits the lowest n bytes of v, least significant first, as WAV fields require.
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // A block is one sample for each channel: two 16-bit channels take 2 * 16 / 8 = 4 bytes.
  const uint32_t rate = 16000, block = channels * bits / 8u;
  return "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(tag, 2) +
         le(channels, 2) + le(rate, 4) + le(rate * block, 4) + le(block, 2) + le(bits, 2) + "data" +
         le(static_cast<uint32_t>(data.size()), 4) + data;
}

TEST_F(WavFiles, ReadsEveryPcmAndFloatLayoutInFileOrder) {
  const float half = 0.5f, neg = -2.0f;
  std::string floats(8, '\0');
  std::memcpy(floats.data(), &half, 4);
  std::memcpy(floats.data() + 4, &neg, 4);
  // Dividing by 32767 for both signs puts the lowest 16-bit value slightly below -1.
  const float top = 32767.0f / 32767.0f, low = -32768.0f / 32767.0f;
  // Longer than the reader's blocks, with a part block at the end.
  std::string ramp;
  std::vector<float> ramp_want;
  for (int i = 0; i < 3 * 4096 + 5; ++i) {
    // The largest index, 12292, gives 61460 - 32768 = 28692, so the ramp stays within int16_t.
    const auto v = static_cast<int16_t>(i * 5 - 32768);
    ramp += std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    ramp_want.push_back(static_cast<float>(v) / 32767.0f);
  }
  // Integer samples are brought to 16 bits before the division. The 8-bit value 255 becomes (255 -
  // 128) * 256 = 32512, and the 24-bit value 0x7FFFFF loses its low byte and becomes 32767. Float
  // data is returned as stored, even outside -1 to 1.
  struct Case {
    const char* name;
    uint16_t tag, channels, bits;
    std::string data;
    std::vector<float> want;
    int want_bits;
  } cases[] = {
      {"8-bit unsigned", 1, 1, 8, std::string("\xff\x80\x00", 3), {32512.0f / 32767.0f, 0.0f, low}, 8},
      {"16-bit stereo stays interleaved", 1, 2, 16, std::string("\xff\x7f\x00\x80\x01\x00\x00\x00", 8),
       {top, low, 1.0f / 32767.0f, 0.0f}, 16},
      {"24-bit", 1, 1, 24, std::string("\xff\xff\x7f\x00\x00\x80", 6), {top, low}, 24},
      {"16-bit over several blocks", 1, 1, 16, ramp, ramp_want, 16},
      {"32-bit float as stored", 3, 1, 32, floats, {0.5f, -2.0f}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("in.wav");
    // The temporary stream closes at the end of the statement, so the data is on file before
    // probe_wav opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << wav_bytes(c.tag, c.channels, c.bits, c.data);
    auto format = probe_wav(file);
    ASSERT_TRUE(format) << format.error();
    EXPECT_EQ(format->channels, c.channels);
    EXPECT_EQ(format->bits, c.want_bits);
    EXPECT_EQ(format->is_float, c.tag == 3);
    auto samples = read_wav_samples(file);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(*samples, c.want);
  }
  // Whatever is written for a recording reads back as the 16-bit values it holds.
  ASSERT_TRUE(write_wav_file(path("rec.wav"), {1.0f, -1.0f, 0.25f}));
  // 0.25 * 32767 = 8191.75 was cut to 8191 on writing, so the value read back is slightly below
  // 0.25. A failed read would show up as an empty vector.
  EXPECT_EQ(read_wav_samples(path("rec.wav")).value_or(std::vector<float>{}),
            (std::vector<float>{1.0f, -1.0f, 8191.0f / 32767.0f}));
  EXPECT_EQ(read_wav_samples(path("rec.wav"), 2).error(), "audio is too long: 3 samples, at most 2 can be transcribed");
  std::ofstream(path("text.wav")) << "not audio";
  EXPECT_FALSE(read_wav_samples(path("text.wav")));
  EXPECT_FALSE(read_wav_samples(path("absent.wav")));
}

// Data that the file does not hold whole fails the read; nothing partial comes back.
TEST_F(WavFiles, DataThatEndsShortOrInsideASampleIsRefusedWhole) {
  const std::string four("\x01\x00\x02\x00", 4);
  const std::string six = four + std::string("\x03\x00", 2);
  // Five bytes are two and a half 16-bit samples. Six bytes are three whole samples but only one
  // and a half stereo frames, which is refused with the same message. The last case states six
  // bytes and holds five.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"ends inside a sample", wav_bytes(1, 1, 16, four + "\x03"), "the data ends inside a sample"},
      {"ends inside a frame", wav_bytes(1, 2, 16, six), "the data ends inside a sample"},
      {"cut inside a sample before the stated end", wav_bytes(1, 1, 16, six).substr(0, 44 + 5),
       "the data ends inside a sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("cut.wav");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    auto samples = read_wav_samples(file);
    ASSERT_FALSE(samples) << samples->size() << " samples";
    EXPECT_EQ(samples.error(), c.error);
  }
  // Whole samples before the stated end, or under an unknown length, still read.
  std::string open_ended = wav_bytes(1, 1, 16, four);
  // Offset 40 is the data size field; with all bits set it stands for an unknown length, and the
  // reader goes on to the end of the file.
  open_ended.replace(40, 4, std::string(4, '\xFF'));
  // The second input states six data bytes but holds four, which still make two whole samples.
  for (const std::string& bytes : {open_ended, wav_bytes(1, 1, 16, six).substr(0, 44 + 4)}) {
    std::ofstream(path("whole.wav"), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(read_wav_samples(path("whole.wav")).value_or(std::vector<float>{}),
              (std::vector<float>{1.0f / 32767.0f, 2.0f / 32767.0f}));
  }
}

}  // namespace
}  // namespace murvelle::audio_toolkit
