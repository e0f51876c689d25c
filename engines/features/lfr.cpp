/*
 * Stacks windows of consecutive feature frames into wider rows, after rejecting a zero window or
 * shift and over-wide rows.
 */
#include "engines/features/lfr.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace murvelle::engines {

EngineResult<FeatureMatrix> apply_lfr(const FeatureMatrix& features, size_t window,
                                      size_t shift) {
  if (window == 0 || shift == 0)
    return fail(EngineError::config(
        fmt::format("Invalid LFR window {} or shift {}: both must be at least 1", window, shift)));
  // Dividing instead of multiplying keeps the check free of overflow: with 80 columns, 8192 / 80
  // admits windows up to 102.
  if (features.cols != 0 && window > kMaxLfrColumns / features.cols)
    return fail(EngineError::config(
        fmt::format("LFR window {} of {} columns is too wide", window, features.cols)));
  const size_t width = window * features.cols;
  FeatureMatrix out{0, width, {}};
  if (features.rows < window) return out;
  // 20 frames, window 7, shift 6 give 13 / 6 + 1 = 3 rows, starting at frames 0, 6 and 12; frame
  // 19 is dropped.
  out.rows = (features.rows - window) / shift + 1;
  out.data.resize(out.rows * width);
  for (size_t i = 0; i < out.rows; ++i) {
    // The window's frames are consecutive rows, so one copy fills the stacked row.
    const float* src = features.data.data() + i * shift * features.cols;
    std::copy(src, src + width, out.data.data() + i * width);
  }
  return out;
}

}  // namespace murvelle::engines
