#pragma once
// Decoding of local audio files to 16 kHz mono f32 for transcription.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

// The most audio a file transcription takes by default: four hours at 16 kHz.
inline constexpr size_t kMaxFileSamples = size_t{4} * 3600 * 16000;

// Containers accepted: WAV, MPEG audio (MP1/2/3), FLAC, MP4/M4A, Ogg, Matroska/WebM. Codecs:
// PCM, MS and IMA ADPCM, FLAC, MPEG audio layers 1-3, AAC, Vorbis. The file alone is read:
// playlists and other containers that would open further files or URLs are refused.
// Multi-channel audio becomes the mean of its channels. Every sample returned is finite and
// within [-1, 1]: NaN becomes 0, larger magnitudes (infinities too) full scale. Decoding and
// resampling go hand in hand, so memory holds the 16 kHz result only, with room for
// kSpareSamples (wav.hpp) more where the container states its length. Audio that would give
// more than `max_samples` at 16 kHz, or a rate the resampler does not take, is refused before
// it is held.
Result<std::vector<float>> read_audio_file(const std::string& path,
                                           size_t max_samples = kMaxFileSamples);

// Converts mono samples at `sample_rate` to 16 kHz, keeping the whole signal (no lost tail).
// Refused, before any allocation, when the result would exceed `max_samples`.
Result<std::vector<float>> resample_to_16k(std::vector<float> samples, uint32_t sample_rate,
                                           size_t max_samples = kMaxFileSamples);

}  // namespace murvelle::audio_toolkit
