#pragma once
// Moonshine models: an encoder over the raw samples and a merged decoder that generates one
// token per run, carrying its attention keys and values from step to step.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engines/engine.hpp"
#include "engines/onnx/moonshine/moonshine_tokenizer.hpp"
#include "engines/onnx/session.hpp"

namespace murvelle::engines::onnx {

// Cache layout of the decoder: one key and one value per layer for the decoder and the
// encoder attention, each [batch, heads, positions, head_size].
struct MoonshineGeometry {
  size_t layers = 8;
  int64_t heads = 8;
  int64_t head_size = 52;
  bool operator==(const MoonshineGeometry&) const = default;
};

class MoonshineModel {
 public:
  static constexpr float kTokensPerSecond = 6.0f;
  static constexpr int64_t kStartToken = 1;
  static constexpr int64_t kEndToken = 2;

  // Opens "encoder_model.onnx", "decoder_model_merged.onnx" and "tokenizer.json".
  static EngineResult<MoonshineModel> load(const std::filesystem::path& model_dir);

  // Text of the samples (16 kHz mono, 0.1 s to 64 s) with a budget of 6 tokens per second.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples);
  // The same with the caller's token budget (a per-variant rate, for example).
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples, size_t max_length);
  // The generated ids, led by the start token; at most `max_length` decoder runs.
  EngineResult<std::vector<int64_t>> generate(std::span<const float> samples, size_t max_length);

  const MoonshineTokenizer& tokenizer() const { return tokenizer_; }
  const std::vector<std::string>& encoder_input_names() const { return encoder_input_names_; }
  const std::vector<std::string>& decoder_input_names() const { return decoder_input_names_; }
  // Read from the decoder's declared cache inputs; 8 layers of 8 x 52 when it declares none.
  const MoonshineGeometry& geometry() const { return geometry_; }

 private:
  MoonshineModel(Session encoder, Session decoder, MoonshineTokenizer tokenizer);
  Session encoder_;
  Session decoder_;
  std::vector<std::string> encoder_input_names_;
  std::vector<std::string> decoder_input_names_;
  MoonshineTokenizer tokenizer_;
  MoonshineGeometry geometry_;
};

// ceil(tokens_per_second x samples / 16000) in 32-bit floats, saturating (negative gives 0).
size_t moonshine_max_length(size_t samples, float tokens_per_second);

}  // namespace murvelle::engines::onnx
