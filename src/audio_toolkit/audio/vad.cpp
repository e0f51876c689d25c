/*
 * Scores 30 ms frames with a recurrent ONNX model and smooths the answers into speech segments.
 * SileroVad copies a frame into a bound buffer, runs the session and carries the recurrent state
 * to the next frame, so frames must arrive in order, with reset between unrelated signals.
 * SmoothedVad asks its inner detector for a yes or no, then uses onset, prefill and hangover
 * counts to choose between noise, the frame itself and the buffered lead-in. Exceptions from
 * session setup and inference are caught and returned as Result errors.
 */
#include "audio_toolkit/audio/vad.hpp"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "engines/onnx/session_runtime.hpp"

namespace murvelle::audio_toolkit {

namespace {
// Must equal the product of kStateShape, since the state tensors are laid over arrays of this
// size.
constexpr size_t kStateSize = 2 * 1 * 64;
constexpr std::array<int64_t, 2> kInputShape{1, static_cast<int64_t>(SileroVad::kFrameSamples)};
constexpr std::array<int64_t, 1> kRateShape{1};
constexpr std::array<int64_t, 3> kStateShape{2, 1, 64};
constexpr std::array<int64_t, 2> kOutputShape{1, 1};
constexpr std::array<const char*, 4> kInputNames{"input", "sr", "h", "c"};
constexpr std::array<const char*, 3> kOutputNames{"output", "hn", "cn"};
}  // namespace

// Tensors are bound once to fixed buffers, so a frame costs one copy and one run with no
// allocation for the inputs or outputs.
struct SileroVad::Model {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "silero_vad"};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  std::array<float, SileroVad::kFrameSamples> input{};
  int64_t sample_rate = 16000;
  std::array<float, kStateSize> h{}, c{}, hn{}, cn{};
  float probability = 0.0f;
  // These tensors point into the arrays and scalars above, so a Model must stay at one address
  // once built; SileroVad keeps it on the heap.
  std::vector<Ort::Value> inputs;
  std::vector<Ort::Value> outputs;

  Model(const std::filesystem::path& file, int64_t rate) : sample_rate(rate) {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    session = Ort::Session(env, file.c_str(), options);
    // The push order must match kInputNames and kOutputNames, because Run pairs names and tensors
    // by position.
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                     kInputShape.data(), kInputShape.size()));
    inputs.push_back(Ort::Value::CreateTensor<int64_t>(memory, &sample_rate, 1, kRateShape.data(),
                                                       kRateShape.size()));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, h.data(), h.size(),
                                                     kStateShape.data(), kStateShape.size()));
    inputs.push_back(Ort::Value::CreateTensor<float>(memory, c.data(), c.size(),
                                                     kStateShape.data(), kStateShape.size()));
    outputs.push_back(Ort::Value::CreateTensor<float>(memory, &probability, 1, kOutputShape.data(),
                                                      kOutputShape.size()));
    outputs.push_back(Ort::Value::CreateTensor<float>(memory, hn.data(), hn.size(),
                                                      kStateShape.data(), kStateShape.size()));
    outputs.push_back(Ort::Value::CreateTensor<float>(memory, cn.data(), cn.size(),
                                                      kStateShape.data(), kStateShape.size()));
  }
};

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model,
                                                     int64_t sample_rate) {
  std::error_code ec;
  if (!std::filesystem::exists(model, ec))
    return fail(fmt::format("File at `{}` does not exist", model.string()));
  // Comes before Model is built, as its Ort members already call into the runtime.
  if (auto runtime = engines::onnx::load_onnx_runtime(); !runtime) return fail(runtime.error());
  try {
    return std::unique_ptr<SileroVad>(
        new SileroVad(std::make_unique<Model>(model, sample_rate)));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

SileroVad::SileroVad(std::unique_ptr<Model> model) : model_(std::move(model)) {}
SileroVad::~SileroVad() = default;

Result<float> SileroVad::run(std::span<const float> frame) {
  if (frame.size() != kFrameSamples)
    return fail(fmt::format("expected {} samples, got {}", kFrameSamples, frame.size()));
  Model& m = *model_;
  std::copy(frame.begin(), frame.end(), m.input.begin());
  try {
    m.session.Run(Ort::RunOptions{nullptr}, kInputNames.data(), m.inputs.data(), m.inputs.size(),
                  kOutputNames.data(), m.outputs.data(), m.outputs.size());
  } catch (const std::exception& e) {
    return fail(e.what());  // the recurrent state stays as it was
  }
  // The new state is copied back into h and c because the input tensors are bound to those
  // buffers.
  m.h = m.hn;
  m.c = m.cn;
  last_probability_ = m.probability;
  return m.probability;
}

Result<VadFrame> SileroVad::push_frame(std::span<const float> frame) {
  auto p = run(frame);
  if (!p) return tl::unexpected(std::move(p.error()));
  // NaN compares false, so it counts as noise.
  return *p > threshold_ ? VadFrame::speech(frame) : VadFrame::noise();
}

// Advances the recurrent state just as push_frame does, so pass a frame to one of the two, not
// both.
Result<bool> SileroVad::is_voice(std::span<const float> frame) {
  auto p = run(frame);
  if (!p) return tl::unexpected(std::move(p.error()));
  return *p > threshold_;
}

// hn and cn can keep old values: run reads them only after a successful inference has rewritten
// them.
void SileroVad::reset() {
  model_->h.fill(0.0f);
  model_->c.fill(0.0f);
}

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, uint64_t prefill_frames,
                         uint64_t hangover_frames, uint64_t onset_frames)
    : inner_(std::move(inner)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

Result<VadFrame> SmoothedVad::push_frame(std::span<const float> frame) {
  // The limit is prefill plus one because the current frame is stored before it is judged.
  frame_buffer_.emplace_back(frame.begin(), frame.end());
  while (frame_buffer_.size() > prefill_frames_ + 1) frame_buffer_.pop_front();

  auto voice = inner_->is_voice(frame);
  if (!voice) return tl::unexpected(std::move(voice.error()));

  if (in_speech_) {
    // With a hangover of 2, two unvoiced frames still go out as speech and the third ends the
    // segment; with 0 the first one does. That last frame stays in frame_buffer_ and may lead the
    // next segment.
    if (!*voice && hangover_remaining_ == 0) {
      in_speech_ = false;
      std::fputs("🔇 Speech ended\n", stdout);
      std::fflush(stdout);
      return VadFrame::noise();
    }
    if (*voice)
      hangover_remaining_ = hangover_frames_;
    else
      --hangover_remaining_;
    // This frame is handed out now; it must not come back as prefill of a later segment.
    frame_buffer_.clear();
    return VadFrame::speech(frame);
  }

  if (!*voice) {
    // A single unvoiced frame restarts the onset count, so the voiced frames must be consecutive.
    onset_count_ = 0;
    return VadFrame::noise();
  }
  // With an onset of 3, the first two voiced frames return noise but stay buffered; an onset of 0
  // acts like 1.
  if (++onset_count_ < onset_frames_) return VadFrame::noise();

  in_speech_ = true;
  hangover_remaining_ = hangover_frames_;
  onset_count_ = 0;
  std::fputs(fmt::format("🎤 Speech started (onset: {} frame{})\n", onset_frames_,
                         onset_frames_ == 1 ? "" : "s")
                 .c_str(),
             stdout);
  std::fflush(stdout);
  output_buffer_.clear();
  // The onset frames use up part of the prefill: with a prefill of 3 and an onset of 2, the four
  // buffered frames are two earlier ones and the two voiced ones, 1920 samples at 480 each.
  for (const auto& f : frame_buffer_) output_buffer_.insert(output_buffer_.end(), f.begin(), f.end());
  frame_buffer_.clear();
  return VadFrame::speech(output_buffer_);
}

// Moves the segment state on like push_frame, so it answers whether the smoothed segment is open,
// and hangover frames count as voice.
Result<bool> SmoothedVad::is_voice(std::span<const float> frame) {
  auto answer = push_frame(frame);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return answer->is_speech();
}

// Drops an open segment without printing its end line; the configured frame counts stay.
void SmoothedVad::reset() {
  inner_->reset();
  frame_buffer_.clear();
  output_buffer_.clear();
  hangover_remaining_ = 0;
  onset_count_ = 0;
  in_speech_ = false;
}

}  // namespace murvelle::audio_toolkit
