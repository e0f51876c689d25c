#pragma once
// Voice-activity detection on 30 ms frames of 16 kHz mono audio: the Silero model and a
// smoothing wrapper that turns frame decisions into speech segments.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

// The answer for one frame. Speech samples borrow the frame passed in or the detector's own
// buffer and stay valid until the next call on the detector.
struct VadFrame {
  enum class Kind { Speech, Noise };
  Kind kind = Kind::Noise;
  std::span<const float> samples;

  static VadFrame speech(std::span<const float> s) { return {Kind::Speech, s}; }
  static VadFrame noise() { return {}; }
  bool is_speech() const { return kind == Kind::Speech; }
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<VadFrame> push_frame(std::span<const float> frame) = 0;
  virtual Result<bool> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover_frames(uint64_t /*frames*/) {}
  virtual void reset() = 0;
};

// Silero voice-activity model v4 through ONNX Runtime: a frame is speech when the model's
// probability is strictly above the threshold (0.3 by default).
class SileroVad final : public VoiceActivityDetector {
 public:
  static constexpr size_t kFrameSamples = 480;
  static constexpr float kDefaultThreshold = 0.3f;

  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model,
                                                   int64_t sample_rate);
  ~SileroVad() override;

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  Result<bool> is_voice(std::span<const float> frame) override;
  void reset() override;

  void set_threshold(float threshold) { threshold_ = threshold; }
  float threshold() const { return threshold_; }
  // The last probability the model gave (for diagnostics and tests).
  float last_probability() const { return last_probability_; }

 private:
  struct Model;
  explicit SileroVad(std::unique_ptr<Model> model);
  Result<float> run(std::span<const float> frame);

  std::unique_ptr<Model> model_;
  float threshold_ = kDefaultThreshold;
  float last_probability_ = 0.0f;
};

// Starts a segment after `onset` consecutive speech frames, leads it with the frames heard
// just before (prefill), and carries it through pauses of up to `hangover` frames. Prints
// the segment start and end lines on standard output.
class SmoothedVad final : public VoiceActivityDetector {
 public:
  SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, uint64_t prefill_frames,
              uint64_t hangover_frames, uint64_t onset_frames);

  Result<VadFrame> push_frame(std::span<const float> frame) override;
  Result<bool> is_voice(std::span<const float> frame) override;
  void set_hangover_frames(uint64_t frames) override { hangover_frames_ = frames; }
  void reset() override;

 private:
  // Recent frames not yet handed out as speech, oldest first.
  std::deque<std::vector<float>> frame_buffer_;
  std::vector<float> output_buffer_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  uint64_t prefill_frames_;
  uint64_t hangover_frames_;
  uint64_t onset_frames_;
  uint64_t hangover_remaining_ = 0;
  uint64_t onset_count_ = 0;
  bool in_speech_ = false;
};

}  // namespace murvelle::audio_toolkit
