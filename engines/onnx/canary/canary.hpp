#pragma once
// Canary models: a waveform preprocessor, an acoustic encoder and an autoregressive decoder
// steered by a nine-piece task prompt (languages, punctuation, text normalisation), with a
// memory cache carried from step to step.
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

// Step limit of a transcription; the prompt counts against it.
inline constexpr size_t kCanaryMaxLen = 1024;
// Vocabularies of at least this many distinct pieces belong to V2 models.
inline constexpr size_t kCanaryV2VocabSize = 10000;

enum class CanaryVariant : uint8_t { Flash, V2 };
// "Flash", "V2".
std::string_view canary_variant_name(CanaryVariant variant);

struct CanaryVocab {
  std::unordered_map<std::string, int64_t> token_to_id;
  std::unordered_map<int64_t, std::string> id_to_token;
  int64_t end_of_text_id = 0;
  size_t token_count = 0;  // distinct piece texts

  // "vocab.txt": one "piece id" per line, split at the last space; must hold "<|endoftext|>".
  static EngineResult<CanaryVocab> load(const std::filesystem::path& path);
  // The same rules over text already read (`source` names it in the log line).
  static EngineResult<CanaryVocab> parse(std::string_view text, std::string_view source);
};

// What a run through the transcription manager may set besides the languages. The prompt asks
// for text normalisation only when `itn` is set and the model is a V2 model.
struct CanaryOptions {
  std::string source_language;
  std::string target_language;
  size_t max_len = kCanaryMaxLen;
  bool punctuation = true;
  bool itn = true;
};

// The encoder's outputs, handed unchanged to every decoder step.
struct CanaryEncoded {
  Ort::Value embeddings{nullptr};
  Ort::Value mask{nullptr};
};

class CanaryModel {
 public:
  // Opens "nemo128.onnx", encoder-model and decoder-model (int8 files preferred) and reads
  // "vocab.txt" in `model_dir`.
  static EngineResult<CanaryModel> load(const std::filesystem::path& model_dir);

  // Text only (no segments): punctuation on, normalisation exactly for V2 models, step limit
  // kCanaryMaxLen.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                               std::string_view source_language,
                                               std::string_view target_language);
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples,
                                               const CanaryOptions& options);

  // Preprocessor and encoder runs over the samples.
  EngineResult<CanaryEncoded> encode(std::span<const float> samples);

  // The nine prompt ids; Config error naming the first piece that is missing.
  static EngineResult<std::vector<int64_t>> build_prompt(
      const std::unordered_map<std::string, int64_t>& token_to_id,
      std::string_view source_language, std::string_view target_language, bool punctuation,
      bool itn);

  // The token list after greedy decoding: the prompt followed by every accepted id (never the
  // end-of-text id). At most `max_len` ids in all; a decode cut by that limit is logged.
  static EngineResult<std::vector<int64_t>> decode_tokens(Session& decoder,
                                                          const CanaryEncoded& encoded,
                                                          std::vector<int64_t> prompt,
                                                          const CanaryVocab& vocab,
                                                          size_t max_len);
  // decode_tokens followed by assemble_text.
  static EngineResult<std::string> decode(Session& decoder, const CanaryEncoded& encoded,
                                          std::vector<int64_t> prompt, const CanaryVocab& vocab,
                                          size_t max_len);
  // Known pieces in order, "<|...|>" pieces dropped, "▁" as a space, joined and trimmed.
  static std::string assemble_text(std::span<const int64_t> ids, const CanaryVocab& vocab);

  const CanaryVocab& vocab() const { return vocab_; }
  CanaryVariant variant() const { return variant_; }
  Session& preprocessor() { return preprocessor_; }
  Session& encoder() { return encoder_; }
  Session& decoder() { return decoder_; }

 private:
  CanaryModel(Session preprocessor, Session encoder, Session decoder, CanaryVocab vocab);
  Session preprocessor_;
  Session encoder_;
  Session decoder_;
  CanaryVocab vocab_;
  CanaryVariant variant_ = CanaryVariant::Flash;
};

}  // namespace murvelle::engines::onnx
