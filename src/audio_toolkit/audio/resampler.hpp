#pragma once
// Rate conversion of mono f32 device audio to 16 kHz and its assembly into 30 ms frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

inline constexpr uint32_t kTargetSampleRate = 16000;
inline constexpr size_t kFrameSamples = 480;
// Input rates the converter takes: the range that audio devices and files really use. Far
// outside it a short signal would balloon (1 Hz to 16 kHz is 16000 times the samples).
inline constexpr uint32_t kMinInputRate = 1000;
inline constexpr uint32_t kMaxInputRate = 768000;

// Streaming converter from one input rate to 16 kHz (libsoxr, high quality). Input may come
// in pieces of any size; the filter delay is compensated, and `flush` hands out what the
// filter still holds, so a whole signal comes out at its true length with no tail lost.
// At 16 kHz input it passes samples through unchanged.
class FrameResampler {
 public:
  // Refuses rates outside kMinInputRate..kMaxInputRate.
  static Result<FrameResampler> create(uint32_t input_rate);

  // Appends the 16 kHz output available so far to `out`.
  Result<void> process(std::span<const float> input, std::vector<float>& out);
  // Ends the signal: appends the remaining output, then readies the converter for a new one.
  Result<void> flush(std::vector<float>& out);
  // Drops whatever the converter holds and starts a new signal.
  void reset();

  uint32_t input_rate() const { return input_rate_; }
  bool passthrough() const { return !handle_; }

 private:
  struct Deleter {
    void operator()(void* handle) const;
  };
  FrameResampler(uint32_t rate, void* handle) : input_rate_(rate), handle_(handle) {}
  Result<void> run(const float* input, size_t length, std::vector<float>& out);

  uint32_t input_rate_;
  std::unique_ptr<void, Deleter> handle_;
};

// Cuts a stream of samples into frames of exactly 480 samples.
class FrameChunker {
 public:
  FrameChunker() { buffer_.reserve(kFrameSamples); }

  // Calls on_frame(std::span<const float>) for every frame completed by `samples`.
  template <class OnFrame>
  void push(std::span<const float> samples, OnFrame&& on_frame) {
    while (!samples.empty()) {
      const size_t take = std::min(kFrameSamples - buffer_.size(), samples.size());
      if (buffer_.empty() && take == kFrameSamples) {
        on_frame(samples.first(kFrameSamples));  // whole frame: no copy
      } else {
        buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + take);
        if (buffer_.size() == kFrameSamples) {
          on_frame(std::span<const float>(buffer_));
          buffer_.clear();
        }
      }
      samples = samples.subspan(take);
    }
  }

  // Completes a partial frame with zeros and hands it out; nothing when empty.
  template <class OnFrame>
  void flush(OnFrame&& on_frame) {
    if (buffer_.empty()) return;
    buffer_.resize(kFrameSamples, 0.0f);
    on_frame(std::span<const float>(buffer_));
    buffer_.clear();
  }

  void reset() { buffer_.clear(); }
  size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<float> buffer_;
};

}  // namespace murvelle::audio_toolkit
