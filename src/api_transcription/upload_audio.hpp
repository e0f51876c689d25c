#pragma once
// The recording as the cloud services take it: a canonical 16 kHz mono 16-bit WAV file in
// memory, and that file as one line of padded standard base64.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::api_transcription {

inline constexpr size_t kWavHeaderBytes = 44;

// Header plus one little-endian int16 per sample (x * 32767 in single precision, clamped,
// truncated toward zero; NaN is 0).
Result<std::string> samples_to_wav_bytes(std::span<const float> samples);
Result<std::string> samples_to_base64_wav(std::span<const float> samples);

// 4 * ceil(n / 3).
constexpr size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }
std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`, which grows once: a large body is built without
// a second copy of the text.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace murvelle::api_transcription
