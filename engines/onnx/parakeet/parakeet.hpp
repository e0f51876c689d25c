#pragma once
// Parakeet transducer models: a waveform preprocessor, an encoder and a decoder-joint network
// driven frame by frame by the greedy transducer search, with timed sentence segments.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engines/decode/transducer.hpp"
#include "engines/engine.hpp"
#include "engines/onnx/session.hpp"
#include "engines/onnx/tensor.hpp"

namespace murvelle::engines::onnx {

// Silence put in front of every recording (0.25 s at 16 kHz): the encoder needs context before
// the first word. Segment times are shifted back by it.
inline constexpr size_t kParakeetLeadInSamples = 4000;
inline constexpr float kParakeetLeadInSeconds = 0.25f;

// kParakeetLeadInSamples zeros followed by `samples`.
std::vector<float> with_parakeet_lead_in(std::span<const float> samples);

// Sentence segments of an utterance, moved back by `lead_in_seconds` and clamped at 0; empty
// when it has no tokens or no timestamps.
std::vector<TranscriptionSegment> parakeet_segments(const ParakeetUtterance& utterance,
                                                    float lead_in_seconds);

class ParakeetModel {
 public:
  // Opens encoder-model and decoder_joint-model (int8 files preferred), "nemo128.onnx" and
  // "vocab.txt" in `model_dir`; the vocabulary must hold "<blk>".
  static EngineResult<ParakeetModel> load(const std::filesystem::path& model_dir);

  // Puts the lead-in in front of `samples` (any length, zero included) and transcribes.
  // Segments are always present.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples);
  // The same, taking the samples' buffer: the lead-in is put in front in place, without a
  // second copy of a long recording when the buffer has room for it.
  EngineResult<TranscriptionResult> transcribe_owned(std::vector<float> samples);
  // For callers that built the lead-in themselves: `padded` already starts with
  // kParakeetLeadInSamples zeros, which are not added again.
  EngineResult<TranscriptionResult> transcribe_padded(std::span<const float> padded);

  // Runs the three networks on `waveforms` [B, N] (row-major) with one length per item, and
  // returns one utterance per item in batch order (fewer when the encoder reports fewer).
  EngineResult<std::vector<ParakeetUtterance>> infer_batch(const TensorView<float>& waveforms,
                                                           std::span<const int64_t> lengths);

  // The search of one utterance over encoder frames [T, D].
  EngineResult<TransducerEmissions> greedy_decode(const TensorView<float>& frames,
                                                  int64_t valid_frames);

  const std::vector<std::string>& vocab() const { return vocab_; }
  size_t vocab_size() const { return vocab_.size(); }
  uint32_t blank_idx() const { return blank_idx_; }
  Session& encoder() { return encoder_; }
  Session& decoder_joint() { return decoder_joint_; }
  Session& preprocessor() { return preprocessor_; }

 private:
  ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor,
                std::vector<std::string> vocab, uint32_t blank_idx);
  Session encoder_;
  Session decoder_joint_;
  Session preprocessor_;
  std::vector<std::string> vocab_;
  uint32_t blank_idx_ = 0;
};

}  // namespace murvelle::engines::onnx
