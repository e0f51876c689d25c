#pragma once
// SenseVoice models: filter-bank features stacked at a low frame rate, normalised with
// statistics from the model's metadata, one network run and CTC best-path decoding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/decode/ctc.hpp"
#include "engines/decode/tokens.hpp"
#include "engines/engine.hpp"
#include "engines/features/mel.hpp"
#include "engines/onnx/session.hpp"

namespace murvelle::engines::onnx {

// Front-end settings, special ids and normalisation statistics from the model's metadata.
struct SenseVoiceMetadata {
  int32_t vocab_size = 0;
  int32_t blank_id = 0;
  size_t lfr_window_size = 7;
  size_t lfr_window_shift = 6;
  bool normalize_samples = false;
  int32_t with_itn = 14;
  int32_t without_itn = 15;
  std::map<std::string, int32_t> language_ids;  // empty for a Nano model
  std::vector<float> neg_mean;
  std::vector<float> inv_stddev;
  bool is_nano = false;
};

class SenseVoiceModel {
 public:
  // Opens "model.int8.onnx" (else "model.onnx") and "tokens.txt" in `model_dir`.
  static EngineResult<SenseVoiceModel> load(const std::filesystem::path& model_dir);

  // `language` is "" or a key of metadata().language_ids (ignored by Nano models).
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                               std::string_view language, bool use_itn);

  const SenseVoiceMetadata& metadata() const { return metadata_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const TokenMap& tokens() const { return tokens_; }
  Session& session() { return session_; }

  static MelConfig mel_config(bool normalize_samples);

 private:
  SenseVoiceModel(Session session, SenseVoiceMetadata metadata, TokenMap tokens);
  Session session_;
  std::vector<std::string> input_names_;
  SenseVoiceMetadata metadata_;
  TokenMap tokens_;
};

// Text and per-token segments of a decoding: the first `skip` tokens are dropped; token k
// starts at (frame - skip) * shift * 10 ms and ends where the next starts (the last 60 ms
// after its start).
TranscriptionResult assemble_sense_voice_result(const CtcResult& decoded, const TokenMap& tokens,
                                                size_t skip, size_t lfr_window_shift);

}  // namespace murvelle::engines::onnx
