#pragma once
// Recording files: 16 kHz mono 16-bit PCM WAV with the plain 44-byte header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

// The most samples the 32-bit size fields of the header can describe.
inline constexpr uint64_t kMaxWavSamples = 2'147'483'629;

// s × 32767, limited to the 16-bit range, fraction dropped; NaN gives 0.
int16_t wav_sample_from_f32(float s);

// Writes (or replaces) the file. Blocking; the folder must exist. A list longer than the
// header can describe is refused before anything is written.
Result<void> write_wav_file(std::string path, std::vector<float> samples);
// Checks that the file is a WAV file holding exactly `expected` samples.
Result<void> verify_wav_file(const std::string& path, size_t expected);

struct WavFormat {
  int sample_rate = 0;
  int channels = 0;
  int bits = 0;
  bool is_float = false;
};
// Header of a WAV file, or the reader's error text.
Result<WavFormat> probe_wav(const std::filesystem::path& path);
// The most samples read by default: four hours at 16 kHz.
inline constexpr size_t kMaxReadSamples = size_t{4} * 3600 * 16000;
// The samples that the file readers return have room for this many more (half a second at
// 16 kHz): an engine that puts a lead-in of silence before them does so in the same buffer
// instead of a second copy of a long file.
inline constexpr size_t kSpareSamples = 8000;
// Every sample in file order, channels left interleaved and the rate unchanged. Integer PCM
// is read as 16-bit and divided by 32767; float data passes as stored. A file holding more
// than `max_samples` is refused before its samples are read; nothing partial is returned.
// The samples are the only copy held.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path,
                                            size_t max_samples = kMaxReadSamples);

}  // namespace murvelle::audio_toolkit
