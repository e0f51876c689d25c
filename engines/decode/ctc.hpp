#pragma once
// Best-path CTC decoding: the highest score of each frame, runs merged, blanks dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engines/engine.hpp"

namespace murvelle::engines {

// Read-only [batch, frame, vocabulary] scores with element strides.
struct CtcScores {
  const float* data = nullptr;
  size_t batch = 0, frames = 0, vocab = 0;
  ptrdiff_t batch_stride = 0, frame_stride = 0, vocab_stride = 1;

  // Contiguous row-major scores; an error when `data` does not hold batch x frames x vocab.
  static EngineResult<CtcScores> contiguous(std::span<const float> data, size_t batch,
                                            size_t frames, size_t vocab);
  float at(size_t b, size_t t, size_t v) const {
    return data[static_cast<ptrdiff_t>(b) * batch_stride + static_cast<ptrdiff_t>(t) * frame_stride +
                static_cast<ptrdiff_t>(v) * vocab_stride];
  }
};

struct CtcResult {
  std::vector<int64_t> token_ids;
  std::vector<uint32_t> frame_indices;  // first frame of each token's run
  bool operator==(const CtcResult&) const = default;
};

// One result per batch item. Only frames below lengths[b] are read. A length beyond the frame
// axis, or fewer lengths than batch items, is an Inference error.
EngineResult<std::vector<CtcResult>> ctc_greedy_decode(const CtcScores& scores,
                                                       std::span<const size_t> lengths,
                                                       size_t blank_id);

// Index of the largest score, ties to the lowest index; NaN never wins; 0 when nothing is
// above minus infinity (or the row is empty).
size_t argmax_first(std::span<const float> row);

}  // namespace murvelle::engines
