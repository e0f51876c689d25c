#pragma once
// Streaming Moonshine models: five chained networks. A front end turns 80 ms chunks of
// samples into feature frames while carrying its own buffers, an encoder runs over a window of
// frames, an adapter turns encoder frames into decoder memory, a projector computes the
// cross-attention keys and values, and a decoder generates one token per run with growing
// self-attention caches.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.hpp"
#include "engines/onnx/session.hpp"

namespace murvelle::engines::onnx {

inline constexpr size_t kStreamingChunkSamples = 1280;
inline constexpr size_t kStreamingSampleBuffer = 79;
inline constexpr size_t kStreamingConvWidth = 4;
inline constexpr size_t kStreamingLookBackPerLayer = 16;
inline constexpr size_t kStreamingDefaultMaxSeqLen = 448;

// "streaming_config.json". A key counts only as a JSON integer; anything else reads as 0.
struct StreamingConfig {
  size_t max_seq_len = kStreamingDefaultMaxSeqLen;  // 0 or absent: 448
  size_t encoder_dim = 0;
  size_t decoder_dim = 0;
  size_t depth = 0;
  size_t nheads = 0;
  size_t head_dim = 0;
  size_t vocab_size = 0;
  size_t bos_id = 0;
  size_t eos_id = 0;
  size_t frame_len = 0;
  size_t total_lookahead = 0;
  size_t d_model_frontend = 0;
  size_t c1 = 0;
  size_t c2 = 0;

  // Config errors for invalid JSON (the reader's text with line and column), negative
  // values, sizes whose buffers could not be allocated, and a zero depth, decoder_dim or
  // vocab_size.
  static EngineResult<StreamingConfig> parse(std::string_view json_text);
};

// The token table of "tokenizer.bin": entries of a 1- or 2-byte length header and the bytes;
// the id is the entry's position. Reading stops at the first incomplete entry.
std::vector<std::string> read_tokenizer_bin(std::span<const uint8_t> bytes);

// The text of generated ids: ids outside the table, empty entries and "<...>" markers of at
// least 3 bytes are dropped; bytes joined, lossy UTF-8, U+2581 as a space, trimmed.
std::string decode_streaming_tokens(std::span<const std::string> tokens,
                                    std::span<const int64_t> ids);

// min(ceil(6.5 x seconds), max_seq_len).
size_t streaming_token_budget(size_t samples, size_t max_seq_len);

struct StreamingOptions {
  Quantization quantization = Quantization::FP32;
};

// Everything one transcription carries from chunk to chunk and stage to stage. Flat lists
// are row-major.
struct StreamingState {
  std::array<float, kStreamingSampleBuffer> sample_buffer{};
  int64_t sample_len = 0;
  std::vector<float> conv1_buffer;  // [1, d_model_frontend, 4]
  std::vector<float> conv2_buffer;  // [1, c1, 4]
  int64_t frame_count = 0;
  std::vector<float> features;  // encoder_dim values per frame
  int32_t feature_frames = 0;
  int32_t encoded_frames = 0;
  int64_t pos_offset = 0;
  std::vector<float> memory;  // decoder_dim values per frame
  int32_t memory_frames = 0;
  std::vector<float> k_cross;  // [depth, 1, nheads, cross_len, head_dim]
  std::vector<float> v_cross;
  int32_t cross_len = 0;
  bool cross_valid = false;
  // The decoder's self-attention caches, kept as the tensors it returned so that no step
  // copies them: [depth, 1, nheads, self_len, head_dim].
  std::optional<Ort::Value> k_self;
  std::optional<Ort::Value> v_self;
  int32_t self_len = 0;
};

// Finds one component file: "<name>.ort" before "<name>.onnx"; for a quantised preference
// "<name>.<sfx>.ort", "<name>.ort", "<name>.<sfx>.onnx", "<name>.onnx". ModelNotFound names the
// first candidate.
EngineResult<Session> load_streaming_component(const std::filesystem::path& model_dir,
                                               std::string_view name, Quantization quantization);

class StreamingMoonshineModel {
 public:
  static EngineResult<StreamingMoonshineModel> load(const std::filesystem::path& model_dir,
                                                    StreamingOptions options = {});

  // The whole recording (16 kHz mono), cut into chunks by the engine. No segments.
  EngineResult<TranscriptionResult> transcribe(std::span<const float> samples);
  // The generated ids (no start token, no end token).
  EngineResult<std::vector<int64_t>> generate(std::span<const float> samples);

  // The stages, for callers that feed audio as it arrives: a fresh state, any number of
  // chunks of at most 1,280 samples with encode_pending in between, then decode_state.
  StreamingState new_state() const;
  EngineResult<void> process_audio_chunk(StreamingState& state, std::span<const float> chunk);
  // Passes the frames not yet encoded to the encoder (with a look-back of 16 x depth frames)
  // and the adapter; returns the number of new memory frames.
  EngineResult<int32_t> encode_pending(StreamingState& state);
  EngineResult<void> compute_cross_kv(StreamingState& state);
  // One decoder run; the step's vocab_size logits.
  EngineResult<std::vector<float>> decode_step(StreamingState& state, int64_t token);
  // Greedy decoding of the state's memory, at most `budget` tokens; empty when there is no
  // memory.
  EngineResult<std::vector<int64_t>> decode_state(StreamingState& state, size_t budget);
  std::string decode_tokens(std::span<const int64_t> ids) const {
    return decode_streaming_tokens(tokens_, ids);
  }

  const StreamingConfig& config() const { return config_; }
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  StreamingMoonshineModel() = default;
  Session frontend_, encoder_, adapter_, cross_kv_, decoder_kv_;
  std::vector<std::string> tokens_;
  StreamingConfig config_;
};

}  // namespace murvelle::engines::onnx
