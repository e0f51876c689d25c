#pragma once
// The recording as the cloud services take it: a canonical 16 kHz mono 16-bit WAV file in
// memory, and that file as one line of padded standard base64.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/base64.hpp"
#include "utils/result.hpp"

namespace murvelle::api_transcription {

inline constexpr size_t kWavHeaderBytes = 44;

// Header plus one little-endian int16 per sample (x * 32767 in single precision, clamped,
// truncated toward zero; NaN is 0).
Result<std::string> samples_to_wav_bytes(std::span<const float> samples);
Result<std::string> samples_to_base64_wav(std::span<const float> samples);

using utils::base64_append;
using utils::base64_encode;
using utils::base64_length;

}  // namespace murvelle::api_transcription
