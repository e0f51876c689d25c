#include "audio_toolkit/audio/wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "lib/logging.hpp"

namespace murvelle::audio_toolkit {

namespace {

constexpr const char* kUtilsTarget = "murvelle_lib::audio_toolkit::audio::utils";
constexpr size_t kWriteBlock = 4096;  // 8 KiB of 16-bit samples per write

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string quoted_path(const std::string& path) {
  std::string out = "\"";
  for (char ch : path) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

int16_t wav_sample_from_f32(float s) {
  if (std::isnan(s)) return 0;
  const float scaled = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(scaled);  // truncates toward zero
}

Result<void> write_wav_file(std::string path, std::vector<float> samples) {
  if (samples.size() > kMaxWavSamples)
    return fail(fmt::format("recording of {} samples is too long for a WAV file (at most {})",
                            samples.size(), kMaxWavSamples));
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
  if (!file) return fail(sf_strerror(nullptr));
  // No PEAK or other chunk: the header stays the plain 44 bytes.
  sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

  std::array<short, kWriteBlock> block;
  for (size_t at = 0; at < samples.size(); at += kWriteBlock) {
    const size_t count = std::min(kWriteBlock, samples.size() - at);
    for (size_t i = 0; i < count; ++i) block[i] = wav_sample_from_f32(samples[at + i]);
    if (sf_write_short(file.get(), block.data(), static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count))
      return fail(sf_strerror(file.get()));
  }
  const int closed = sf_close(file.release());
  if (closed != 0) return fail(sf_error_number(closed));
  logging::debug(kUtilsTarget, "Saved WAV file: {}", quoted_path(path));
  return {};
}

Result<void> verify_wav_file(const std::string& path, size_t expected) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return fail(sf_strerror(nullptr));
  if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV)
    return fail("File is not a WAV file");
  const auto count = static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels);
  if (count != expected)
    return fail(fmt::format("WAV sample count mismatch: expected {}, got {}", expected, count));
  return {};
}

}  // namespace murvelle::audio_toolkit
