#pragma once
// Decoding of local audio files to 16 kHz mono f32 for transcription.
#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

// Containers accepted: WAV, MPEG audio (MP1/2/3), FLAC, MP4/M4A, Ogg, Matroska/WebM. Codecs:
// PCM, MS and IMA ADPCM, FLAC, MPEG audio layers 1-3, AAC, Vorbis. The file alone is read:
// playlists and other containers that would open further files or URLs are refused.
// Multi-channel audio becomes the mean of its channels.
Result<std::vector<float>> read_audio_file(const std::string& path);

// Converts mono samples at `sample_rate` to 16 kHz, keeping the whole signal (no lost tail).
Result<std::vector<float>> resample_to_16k(std::vector<float> samples, uint32_t sample_rate);

}  // namespace murvelle::audio_toolkit
