#pragma once
// GigaAM models: a 64-band log-mel spectrogram, one network run and CTC best-path decoding
// over the model's vocabulary.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engines/decode/tokens.hpp"
#include "engines/engine.hpp"
#include "engines/features/mel.hpp"
#include "engines/onnx/session.hpp"

namespace murvelle::engines::onnx {

class GigaAmModel {
 public:
  // Opens "model.int8.onnx" (else "model.onnx") and "vocab.txt" in `model_dir`.
  static EngineResult<GigaAmModel> load(const std::filesystem::path& model_dir);

  // Text only (no segments); fewer samples than one frame give the empty text.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples);

  const Vocabulary& vocabulary() const { return vocab_; }
  const MelConfig& mel_config() const { return mel_config_; }
  int64_t blank_idx() const { return blank_idx_; }
  Session& session() { return session_; }

  static MelConfig default_mel_config();

 private:
  GigaAmModel(Session session, Vocabulary vocab);
  Session session_;
  Vocabulary vocab_;
  MelConfig mel_config_;
  int64_t blank_idx_ = 0;
};

}  // namespace murvelle::engines::onnx
