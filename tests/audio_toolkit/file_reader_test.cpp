/*
 * Checks that reading an audio file gives mono float samples at 16 kHz or a precise error text,
 * over many containers, odd headers and extreme sample values. The input is either a generated
 * fixture or a WAV file that the helpers here assemble byte by byte in a temporary folder, so that
 * a header can state whatever a test needs. Converted fixtures are compared with one reference
 * recording, which the reader itself decodes and whose length libsndfile confirms. The tests on
 * rates and length limits also call the resampler directly, because its wording reappears in the
 * reader's errors.
 */
#include "audio_toolkit/audio/file_reader.hpp"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "audio_fixtures.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::audio_toolkit {
namespace {

using testing::audio_fixture;

// Root mean square, the level of a signal. The sum is kept in double so that many small squares
// are not lost to float rounding. The input must not be empty, as the sum is divided by the sample
// count.
float rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return static_cast<float>(std::sqrt(sum / s.size()));
}

// Looks at the common length only, so a missing or extra tail does not show here. Callers check
// the sizes separately.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// A mono WAV file with the plain header: any format tag, sample width and stated rate, as a
// hostile file may have, and the sample bytes as given.
std::string write_wav(const std::string& path, uint16_t format, uint16_t bits, uint32_t rate,
                      const std::string& data) {
  std::string b;
  // WAV numbers are little-endian, so the low byte goes first. The rate 16000 is 0x3E80 and u32
  // writes it as 80 3E 00 00.
  auto u16 = [&](uint32_t v) { b += char(v & 0xFF), b += char((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const uint32_t width = bits / 8u;
  // The RIFF size counts what follows it: 4 bytes for WAVE, 24 for the fmt chunk with its header
  // and 8 for the data header, 36 in all, plus the samples. The comma operator runs the steps from
  // left to right, which keeps the fields in file order.
  b += "RIFF", u32(36 + static_cast<uint32_t>(data.size())), b += "WAVEfmt ", u32(16);
  // With a single channel the block size equals the width of one sample, so width serves for both
  // the byte rate and the block alignment.
  u16(format), u16(1), u32(rate), u32(rate * width), u16(width), u16(bits);
  b += "data", u32(static_cast<uint32_t>(data.size())), b += data;
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before a caller opens the returned path.
  std::ofstream(path, std::ios::binary) << b;
  return path;
}

// Copies the samples as they lie in memory, so their byte order is that of the host. On a
// little-endian machine this is what a WAV file needs.
template <class T>
std::string sample_bytes(const std::vector<T>& samples) {
  std::string data(samples.size() * sizeof(T), '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  return data;
}

// A plain 16-bit PCM mono WAV file whose header states any rate.
std::string write_mono_wav(const murvelle::testing::TempDir& dir, uint32_t rate,
                           const std::vector<int16_t>& samples) {
  // The rate is part of the file name. A second call with the same folder and rate overwrites the
  // first file, so a test has to read each file before it writes the next.
  return write_wav((dir / ("rate_" + std::to_string(rate) + ".wav")).string(), 1, 16, rate,
                   sample_bytes(samples));
}

// An IEEE float mono WAV file (format 3) of 32 or 64 bits holding any values, NaN included.
std::string write_float_wav(const murvelle::testing::TempDir& dir, uint32_t rate, uint16_t bits,
                            const std::vector<double>& samples) {
  const std::string path = (dir / fmt::format("float{}_{}.wav", bits, rate)).string();
  if (bits == 64) return write_wav(path, 3, 64, rate, sample_bytes(samples));
  return write_wav(path, 3, 32, rate, sample_bytes(std::vector<float>(samples.begin(), samples.end())));
}

// A sawtooth from -10000 up to at most 9999 in steps of 37. The subtraction is done in size_t and
// wraps below zero, and the narrowing cast brings the negative value back: index 0 gives -10000,
// index 540 gives 9980 and index 541 starts again at -9983.
std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  return s;
}

// Decoded on the first call and kept for the rest of the run. The value comes from the reader
// under test, so the format test first checks its length by other means.
const std::vector<float>& reference() {
  static const std::vector<float> ref = *read_audio_file(audio_fixture("ref_16k.wav"));
  return ref;
}

TEST(ReadAudioFile, EveryFormatEndsAt16kMonoWithTheSourceLength) {
  struct Case {
    const char* file;
    float tolerance;  // largest sample difference to the reference; < 0: lossy, level only
  };
  // A tolerance of zero demands identical samples and length. 1/128 is one step of 8-bit audio,
  // and 0.02 leaves room for the filter where the source had to be resampled.
  const Case cases[] = {
      {"wav_u8.wav", 1.0f / 128},  {"wav_s24.wav", 0.0f},      {"wav_s32.wav", 0.0f},
      {"wav_f32.wav", 0.0f},       {"flac_16k.flac", 0.0f},   {"wav_44k_stereo.wav", 0.02f},
      {"wav_48k_stereo.wav", 0.02f}, {"mkv_48k_stereo.mkv", 0.02f},
      {"mkv_subtitle_first.mkv", 0.0f}, {"mp3_44k.mp3", -1},  {"aac_48k_stereo.m4a", -1},
      {"vorbis_22k.ogg", -1},      {"adpcm_ms.wav", -1},       {"adpcm_ima.wav", -1},
  };
  const auto& ref = reference();
  // libsndfile gives a frame count that does not depend on the reader, which keeps a wrongly
  // shortened reference from passing as correct.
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
    // 480 samples are 30 ms at 16 kHz, the slack given to codecs that pad or trim at the ends.
    EXPECT_LE(std::abs(double(got->size()) - double(ref.size())), 480.0);
    // max_difference ignores a surplus tail, so exact formats need their length compared as well.
    if (c.tolerance == 0) {
      EXPECT_EQ(got->size(), ref.size());
    }
    if (c.tolerance >= 0) {
      EXPECT_LE(max_difference(*got, ref), c.tolerance);
    } else {
      // Lossy coding changes single samples too much for a comparison one by one, so the overall
      // level has to lie within 20 percent of the reference.
      EXPECT_NEAR(rms(*got) / rms(ref), 1.0f, 0.2f);
    }
  }
}

TEST(ReadAudioFile, StereoIsTheMeanOfItsChannels) {
  auto got = read_audio_file(audio_fixture("stereo_frames_16k.wav"));
  ASSERT_TRUE(got) << got.error();
  // Two stereo frames must give two samples; leaving the channels interleaved would give four.
  EXPECT_EQ(*got, (std::vector<float>{0.5f, 0.5f}));
}

TEST(ReadAudioFile, ShortFileIsResampledWhole) {
  auto got = read_audio_file(audio_fixture("tone_48k_1000.wav"));  // 1000 samples at 48 kHz
  ASSERT_TRUE(got) << got.error();
  // 1000 samples at 48 kHz last as long as 333.3 samples at 16 kHz, so rounding either way is
  // accepted. A much lower count would mean that the end stayed behind in the resampler.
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
      {"flac_cut.flac", "Audio file is cut short: it ends after "},
  };
  for (const auto& c : cases) {
    auto got = read_audio_file(audio_fixture(c.file));
    ASSERT_FALSE(got) << c.file;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test. The rest of the message is left open.
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << c.file << ": " << got.error();
  }
  auto missing = read_audio_file("no/such/file.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot open 'no/such/file.wav': No such file or directory");
}

TEST(ReadAudioFile, OnlyARegularFileIsOpened) {
  // Reading a FIFO would wait for a writer forever.
  char dir[] = "/tmp/audio-fifo-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/speech.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The same reason is expected from two functions: read_audio_file puts the path in front of it,
  // while probe_wav returns it bare.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "not a regular file (a FIFO)"},
      {dir, "not a regular file (a folder)"},
      {"/dev/zero", "not a regular file (a character device)"},
  };
  for (const auto& [path, why] : cases) {
    auto got = read_audio_file(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error(), "Cannot open '" + path + "': " + why);
    auto probed = probe_wav(path);
    ASSERT_FALSE(probed) << path;
    EXPECT_EQ(probed.error(), why);
  }
  std::filesystem::remove_all(dir);
}

// Whatever a float file holds, what reaches the engines and the voice filter is finite and
// within full scale; at 16 kHz the other samples pass unchanged.
TEST(ReadAudioFile, FloatDataIsMadeFiniteAndKeptToFullScale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Input value and expected result at 16 kHz: NaN of either sign becomes silence, while
  // infinities and values beyond full scale are held at 1 or -1. The last pair shows that exact
  // full scale is left alone.
  const std::pair<double, float> hostile[] = {
      {nan, 0.0f}, {inf, 1.0f}, {-inf, -1.0f}, {1e30, 1.0f}, {-1e30, -1.0f},
      {1.5, 1.0f}, {-3.0, -1.0f}, {1e300, 1.0f}, {-nan, 0.0f}, {1.0, 1.0f},
  };
  std::vector<double> samples(8000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * std::sin(double(i) * 0.05);
  std::vector<float> expected(samples.begin(), samples.end());
  for (size_t k = 0; k < std::size(hostile); ++k) {
    // The ten values land at 1000, 1600 and so on up to 6400, inside the 8000 samples and far
    // enough apart that ordinary sine samples lie between them.
    const size_t at = 1000 + 600 * k;
    samples[at] = hostile[k].first;
    expected[at] = hostile[k].second;
  }
  murvelle::testing::TempDir dir("float_wav");
  for (uint16_t bits : {32, 64}) {
    for (uint32_t rate : {16000u, 44100u, 8000u}) {
      SCOPED_TRACE(fmt::format("{}-bit float at {} Hz", bits, rate));
      auto got = read_audio_file(write_float_wav(dir, rate, bits, samples));
      ASSERT_TRUE(got) << got.error();
      // The length follows the rate: 8000 samples become about 2902 from 44100 Hz and 16000 from
      // 8000 Hz.
      EXPECT_NEAR(double(got->size()), samples.size() * 16000.0 / rate, 2.0);
      // Offending samples are counted, so a broken conversion gives one failure with a number and
      // not thousands of lines.
      size_t outside = 0;
      for (float v : *got) outside += !std::isfinite(v) || v < -1.0f || v > 1.0f;
      EXPECT_EQ(outside, 0u);
      // Without resampling each output sample belongs to one input sample and can be compared
      // exactly. At other rates the filter blends neighbours, so only the range is checked.
      if (rate == 16000) {
        EXPECT_EQ(*got, expected);
      }
    }
  }
}

TEST(ResampleTo16k, LengthAndErrors) {
  auto same = resample_to_16k(std::vector<float>(2048, 0.25f), 44100);
  ASSERT_TRUE(same);
  EXPECT_NEAR(double(same->size()), 2048 * 16000.0 / 44100, 1.0);
  // Values on both sides of the accepted range, including zero and the largest 32-bit number.
  for (uint32_t rate : {0u, 999u, 768001u, 4294967295u}) {
    auto bad = resample_to_16k({0.0f}, rate);
    ASSERT_FALSE(bad) << rate;
    EXPECT_EQ(bad.error().rfind("Failed to create resampler: ", 0), 0u) << bad.error();
  }
}

TEST(ReadAudioFile, StatedRatesOutsideTheResamplerAreRefused) {
  murvelle::testing::TempDir dir("murvelle_rates");
  struct Case {
    uint32_t rate;
    size_t samples;
    std::string error;  // empty: accepted
  };
  // The accepted rates include both ends of the range, 1000 and 768000 Hz, with 999 and 768001 as
  // their refused neighbours. The last rate is above the range too, yet the expected text is the
  // one for empty audio: 10000 samples at that rate amount to less than a tenth of a sample at 16
  // kHz.
  const Case cases[] = {
      // 20 KB at 1 Hz would be 160 million samples at 16 kHz.
      {1, 10000, "Failed to create resampler: sample rate 1 Hz is outside 1000-768000 Hz"},
      {999, 1000, "Failed to create resampler: sample rate 999 Hz is outside 1000-768000 Hz"},
      {1000, 1000, ""},
      {8000, 1000, ""},
      {768000, 7680, ""},
      {768001, 7680, "Failed to create resampler: sample rate 768001 Hz is outside 1000-768000 Hz"},
      // Not one sample at 16 kHz comes out of it.
      {2147483647, 10000, "Audio file contains no decodable samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    auto got = read_audio_file(write_mono_wav(dir, c.rate, ramp(c.samples)));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_NEAR(double(got->size()), c.samples * 16000.0 / c.rate, 1.0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ReadAudioFile, AudioLongerThanTheCallersBoundIsRefused) {
  murvelle::testing::TempDir dir("murvelle_bound");
  struct Case {
    uint32_t rate;
    size_t samples, max_samples;
    bool refused;
    std::string resample_error;  // the reader names the length the header states, as here
  };
  // The bound counts samples after conversion to 16 kHz: 1000 samples at 1000 Hz become 16000,
  // which fits a bound of 16000 but not one of 15999. Near the limit both figures in the text can
  // look alike, since 15999 samples are 0.99994 s and print as 1.00.
  const Case cases[] = {
      {16000, 16000, 16000, false, ""},
      {16000, 16000, 8000, true, "Audio is too long: 1.00 s, at most 0.50 s can be transcribed"},
      {1000, 1000, 16000, false, ""},  // 16 times longer once resampled
      {1000, 1000, 15999, true, "Audio is too long: 1.00 s, at most 1.00 s can be transcribed"},
      {48000, 144000, 47999, true, "Audio is too long: 3.00 s, at most 3.00 s can be transcribed"},
      {1000, 60 * 1000 + 1, 60 * 16000, true,
       "Audio is too long: 1.0 min, at most 1.0 min can be transcribed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, bound " << c.max_samples);
    // Silence is enough for the direct call, because acceptance depends on the number of samples
    // and the rate and not on their values.
    auto resampled = resample_to_16k(std::vector<float>(c.samples), c.rate, c.max_samples);
    auto got = read_audio_file(write_mono_wav(dir, c.rate, ramp(c.samples)), c.max_samples);
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_NEAR(double(got->size()), double(c.samples) * 16000 / c.rate, 1.0);
      EXPECT_TRUE(resampled) << resampled.error();
    } else {
      ASSERT_FALSE(resampled);
      // The reader's message differs in its opening words alone, so its expected text is built
      // below by cutting the resampler's opening off and keeping the two lengths.
      EXPECT_EQ(resampled.error(), c.resample_error);
      ASSERT_FALSE(got);
      // Refused from the stated length, before anything is decoded.
      EXPECT_EQ(got.error(), "Audio file is too long: " + c.resample_error.substr(std::string("Audio is too long: ").size()));
    }
  }
  // Four hours at 16 kHz, or 230,400,000 samples.
  EXPECT_EQ(kMaxFileSamples, 4u * 3600 * 16000);
}

TEST(ReadAudioFile, ResamplingWhileDecodingMatchesResamplingTheWhole) {
  murvelle::testing::TempDir dir("murvelle_stream");
  const auto pcm = ramp(30011);  // many decoded packets and a partial last one
  auto got = read_audio_file(write_mono_wav(dir, 44100, pcm));
  ASSERT_TRUE(got) << got.error();
  std::vector<float> mono(pcm.size());
  // Dividing by 32768 maps 16-bit samples to the range from -1 to just under 1. The scale has to
  // equal the reader's, or the comparison below would fail on level alone.
  for (size_t i = 0; i < pcm.size(); ++i) mono[i] = pcm[i] / 32768.0f;
  auto whole = resample_to_16k(mono, 44100);
  ASSERT_TRUE(whole) << whole.error();
  // Equal lengths come first, since max_difference would not notice samples lost at the end of the
  // streamed version.
  ASSERT_EQ(got->size(), whole->size());
  EXPECT_LE(max_difference(*got, *whole), 1e-6f);
}

}  // namespace
}  // namespace murvelle::audio_toolkit
