/*
 * Turns per-frame token scores into token ids and the frames where they begin. contiguous checks a
 * flat buffer against its shape and wraps it in a view without copying, so the buffer must outlive
 * the view. ctc_greedy_decode reads through the view's strides and so also takes other layouts,
 * while argmax_first applies the same tie and NaN rules to one plain row.
 */
#include "engines/decode/ctc.hpp"

#include <limits>

#include <fmt/format.h>

namespace murvelle::engines {

EngineResult<CtcScores> CtcScores::contiguous(std::span<const float> data, size_t batch,
                                              size_t frames, size_t vocab) {
  // The limit is that of ptrdiff_t because strides are signed. Dividing it instead of multiplying
  // the sizes keeps the check itself from wrapping, and frames * vocab is formed only once it is
  // known to fit.
  const uint64_t limit = std::numeric_limits<ptrdiff_t>::max();
  bool overflow = frames != 0 && vocab > limit / frames;
  if (!overflow && batch != 0 && frames * vocab != 0) overflow = frames * vocab > limit / batch;
  if (overflow || batch * frames * vocab != data.size())
    return fail(EngineError::inference(fmt::format(
        "Scores of {} values do not have shape [{}, {}, {}]", data.size(), batch, frames, vocab)));
  CtcScores s;
  s.data = data.data();
  s.batch = batch;
  s.frames = frames;
  s.vocab = vocab;
  s.vocab_stride = 1;
  // For shape [2, 3, 4] the strides are 12, 4 and 1, so item 1, frame 1, token 2 is at 12 + 4 + 2
  // = 18.
  s.frame_stride = static_cast<ptrdiff_t>(vocab);
  s.batch_stride = static_cast<ptrdiff_t>(frames * vocab);
  return s;
}

size_t argmax_first(std::span<const float> row) {
  size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (size_t v = 0; v < row.size(); ++v)
    if (row[v] > best_value) {
      best_value = row[v];
      best = v;
    }
  return best;
}

EngineResult<std::vector<CtcResult>> ctc_greedy_decode(const CtcScores& scores,
                                                       std::span<const size_t> lengths,
                                                       size_t blank_id) {
  if (lengths.size() < scores.batch)
    return fail(EngineError::inference(
        fmt::format("CTC decoding got {} lengths for {} batch items", lengths.size(), scores.batch)));
  std::vector<CtcResult> out;
  out.reserve(scores.batch);
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  for (size_t b = 0; b < scores.batch; ++b) {
    // One bad length fails the whole call; results of earlier items are dropped.
    if (lengths[b] > scores.frames)
      return fail(EngineError::inference(fmt::format(
          "CTC length {} exceeds the {} frames of the scores", lengths[b], scores.frames)));
    CtcResult r;
    size_t previous = kNone;
    for (size_t t = 0; t < lengths[b]; ++t) {
      size_t k = 0;
      float best = -std::numeric_limits<float>::infinity();
      for (size_t v = 0; v < scores.vocab; ++v) {
        float x = scores.at(b, t, v);
        if (x > best) {
          best = x;
          k = v;
        }
      }
      if (k != blank_id && k != previous) {
        r.token_ids.push_back(static_cast<int64_t>(k));
        r.frame_indices.push_back(static_cast<uint32_t>(t));
      }
      // Set for blanks too, so a blank separates equal tokens: with blank 0, frames 5 5 0 5 give
      // tokens 5 5 at frames 0 and 3.
      previous = k;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace murvelle::engines
