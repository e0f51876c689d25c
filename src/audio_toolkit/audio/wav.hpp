#pragma once
// Recording files: 16 kHz mono 16-bit PCM WAV with the plain 44-byte header.
#include <cstddef>
#include <cstdint>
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

}  // namespace murvelle::audio_toolkit
