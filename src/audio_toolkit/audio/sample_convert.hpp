#pragma once
// Conversion of captured device buffers to mono f32 at the device rate. The integer scales
// are exact powers of two: the most negative value maps to -1.0, nothing is clamped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace murvelle::audio_toolkit {

inline float sample_to_f32(int8_t v) { return static_cast<float>(v) * 0.0078125f; }
inline float sample_to_f32(int16_t v) { return static_cast<float>(v) * 3.0517578125e-05f; }
inline float sample_to_f32(int32_t v) { return static_cast<float>(v) * 4.656612873077393e-10f; }
inline float sample_to_f32(uint8_t v) {
  return static_cast<float>(static_cast<int>(v) - 128) * 0.0078125f;
}
inline float sample_to_f32(float v) { return v; }

// Replaces `out` with one sample per frame of `channels` interleaved samples: channel
// `selected` when given (the caller checked it is below `channels`), otherwise the mean of
// the frame summed in channel order. A partial frame at the end is ignored. `out` keeps its
// capacity, so a reused vector stops allocating once it has seen the largest buffer.
template <class T>
void downmix_to_mono(std::span<const T> interleaved, size_t channels,
                     std::optional<size_t> selected, std::vector<float>& out) {
  out.clear();
  if (channels <= 1) {
    out.resize(interleaved.size());
    for (size_t i = 0; i < interleaved.size(); ++i) out[i] = sample_to_f32(interleaved[i]);
    return;
  }
  const size_t frames = interleaved.size() / channels;
  out.resize(frames);
  const T* p = interleaved.data();
  if (selected) {
    for (size_t f = 0; f < frames; ++f) out[f] = sample_to_f32(p[f * channels + *selected]);
    return;
  }
  const float count = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f, p += channels) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) sum += sample_to_f32(p[c]);
    out[f] = sum / count;
  }
}

// The channel a stream keeps: `selected` (0-based) when it is below `channels`, otherwise
// none (average all). Logs the choice, counting channels from 1, on the recorder's target.
std::optional<size_t> select_input_channel(std::optional<size_t> selected, size_t channels);

}  // namespace murvelle::audio_toolkit
