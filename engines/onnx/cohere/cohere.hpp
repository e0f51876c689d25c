#pragma once
// Cohere models: an encoder that turns the raw samples into cross-attention keys and values
// in one run, and an autoregressive decoder with fixed-size self-attention caches, decoded
// greedily from a task prompt of special tokens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engines/engine.hpp"
#include "engines/onnx/session.hpp"

namespace murvelle::engines::onnx {

// Decoder geometry, fixed by the model family rather than read from the files.
inline constexpr int64_t kCohereLayers = 8;
inline constexpr int64_t kCohereHeads = 8;
inline constexpr int64_t kCohereCachePositions = 1024;
inline constexpr int64_t kCohereHeadSize = 128;
inline constexpr size_t kCohereMaxNewTokens = 512;
inline constexpr uint64_t kCohereDefaultEos = 3;

// Cross-attention keys and values of one recording; every decoder step reads them in place.
struct CohereEncoding {
  Ort::Value cross_k{nullptr};
  Ort::Value cross_v{nullptr};
};

// The decoder's input names for each role, resolved against what the decoder declares.
struct CohereDecoderNames {
  std::string tokens, self_k, self_v, cross_k, cross_v, offset;
  static CohereDecoderNames resolve(std::span<const std::string> declared);
};

class CohereModel {
 public:
  // Encoder, decoder and token list from `model_dir` or its "onnx" subfolder.
  static EngineResult<CohereModel> load(const std::filesystem::path& model_dir);

  // Text only (no segments); no samples give the empty text without running anything.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                               std::string_view language);

  // The steps transcribe composes, for callers that run them one by one.
  // "auto" -> "en", "zh-Hans"/"zh-Hant" -> "zh"; a code without its token in the vocabulary
  // -> "en".
  std::string resolve_language(std::string_view language) const;
  // The task prompt for a resolved code; texts missing from the vocabulary are left out
  // (with a warning each).
  std::vector<int64_t> prompt_tokens(std::string_view language) const;
  EngineResult<CohereEncoding> encode(std::span<const float> samples);
  // Generated ids (prompt excluded), at most min(512, 1024 - prompt length); an empty prompt
  // is refused. Stopping at that budget logs a warning and keeps what was generated. The
  // self caches stay in place between steps (two buffers each, kept by the model).
  EngineResult<std::vector<uint64_t>> decode(const CohereEncoding& encoding,
                                             std::span<const int64_t> prompt);
  std::string text(std::span<const uint64_t> ids) const;

  Session& encoder() { return encoder_; }
  Session& decoder() { return decoder_; }
  const std::vector<std::string>& vocabulary() const { return vocabulary_; }
  const std::string& encoder_input_name() const { return encoder_input_name_; }
  const std::vector<std::string>& decoder_input_names() const { return decoder_input_names_; }
  const std::unordered_map<std::string, int64_t>& token_to_id() const { return token_to_id_; }
  uint64_t eos_token_id() const { return eos_token_id_; }

 private:
  CohereModel(Session encoder, Session decoder, std::vector<std::string> vocabulary);
  Session encoder_;
  Session decoder_;
  std::vector<std::string> vocabulary_;
  std::string encoder_input_name_;
  std::vector<std::string> decoder_input_names_;
  std::unordered_map<std::string, int64_t> token_to_id_;
  uint64_t eos_token_id_ = kCohereDefaultEos;
  // Self-attention caches, keys then values, two of each (see decode); 128 MiB once used.
  std::array<std::vector<float>, 4> cache_buffers_;
};

// The first of `names` that exists in `dir`, then in `dir`/"onnx"; otherwise ModelNotFound
// naming `dir`/`missing_name`.
EngineResult<std::filesystem::path> find_model_file(const std::filesystem::path& dir,
                                                    std::span<const std::string_view> names,
                                                    std::string_view missing_name);

// `preferred` when declared, else the first declared alternative, else `preferred`.
std::string resolve_input_name(std::span<const std::string> declared, std::string_view preferred,
                               std::span<const std::string_view> alternatives);

// Moves the named output out of `outputs`; "Missing expected output: <name>" when absent.
EngineResult<Ort::Value> take_output(RunOutputs& outputs, std::string_view name);

}  // namespace murvelle::engines::onnx
