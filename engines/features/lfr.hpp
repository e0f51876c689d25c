#pragma once
// Low-frame-rate stacking: row i holds frames i*shift ... i*shift + window - 1 side by side.
#include <cstddef>

#include "engines/engine.hpp"
#include "engines/features/mel.hpp"

namespace murvelle::engines {

// Largest stacked row the engines accept (window x columns); a model asking for more is
// malformed.
inline constexpr size_t kMaxLfrColumns = size_t{1} << 13;

// F < window gives 0 rows of window x D columns; otherwise (F - window) / shift + 1 rows.
// A window or shift of 0, or rows wider than kMaxLfrColumns, is a Config error.
EngineResult<FeatureMatrix> apply_lfr(const FeatureMatrix& features, size_t window,
                                      size_t shift);

}  // namespace murvelle::engines
