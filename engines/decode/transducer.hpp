#pragma once
// Greedy transducer search over a decoder-joint network, and the timed transcript built from
// its emissions: text with timestamps, words, and sentence segments.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/engine.hpp"
#include "engines/onnx/session.hpp"
#include "engines/onnx/tensor.hpp"

namespace murvelle::engines {

inline constexpr size_t MAX_SYMBOLS_PER_FRAME = 10;
inline constexpr float FRAME_SECONDS = 0.08f;
inline constexpr float LAST_TOKEN_SECONDS = 0.05f;

struct TransducerEmissions {
  std::vector<int32_t> ids;
  std::vector<size_t> frames;  // encoder frame of each id
};

// The search of one utterance. `frames` is [T, D]; `valid_frames` is clamped to [0, T] (a
// warning when it lies outside). Per step the decoder-joint gets "encoder_outputs" [1, D, 1],
// "targets" [[last token]], "target_length" [1] and the two prediction states, which start as
// zeros of the declared [S, 1, H] and are replaced only on an emission. Only the first
// `vocab_size` scores count; ties go to the highest index; at most MAX_SYMBOLS_PER_FRAME
// emissions per frame.
EngineResult<TransducerEmissions> transducer_greedy_decode(onnx::Session& decoder_joint,
                                                           const onnx::TensorView<float>& frames,
                                                           int64_t valid_frames,
                                                           size_t vocab_size, uint32_t blank_idx);

struct ParakeetUtterance {
  std::string text;
  std::vector<float> timestamps;   // seconds, one per token
  std::vector<std::string> tokens;  // token texts, one per token
};

// Token texts from `vocab` (an id outside it reads as ""; a run of byte pieces is one token of
// the decoded bytes), the joined text with its spacing cleaned, and frame x FRAME_SECONDS
// timestamps (a run's first frame).
ParakeetUtterance assemble_utterance(std::span<const int32_t> ids,
                                     std::span<const size_t> frames,
                                     std::span<const std::string> vocab);

// The spacing rule of the joined token texts: whitespace at the very start, or before a
// non-word character or the end, is removed; whitespace before a word character becomes " ".
std::string clean_token_spacing(std::string_view joined);

struct TimedToken {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
  bool whitespace_only = false;
};

struct TimedWord {
  std::string text;
  std::vector<TimedToken> tokens;
  float start = 0.0f;
  float end = 0.0f;
};

// Tokens paired with timestamps; each ends where the next starts, the last one
// LAST_TOKEN_SECONDS after its start.
std::vector<TimedToken> build_timed_tokens(std::span<const std::string> tokens,
                                           std::span<const float> timestamps);
// A token beginning with a space starts a word; whitespace-only tokens are skipped.
std::vector<TimedWord> group_words(std::span<const TimedToken> tokens);
TimedWord build_word(std::span<const TimedToken> tokens);
// Segments close after a word containing '.', '!' or '?', and after the last word.
std::vector<TranscriptionSegment> group_segments(std::span<const TimedWord> words);

}  // namespace murvelle::engines
