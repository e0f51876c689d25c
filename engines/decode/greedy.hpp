#pragma once
// One greedy step of an autoregressive decoder: arg-max, end-of-text stop, and a stop when one
// token would be accepted more than `max_repeats` times in a row.
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace murvelle::engines {

// The repeat limit of every autoregressive family.
inline constexpr uint64_t kMaxRepeats = 8;

struct GreedyState {
  uint64_t eos_token_id = 0;
  uint64_t max_repeats = kMaxRepeats;
  uint64_t last_token = std::numeric_limits<uint64_t>::max();  // none yet
  uint64_t repeat_count = 0;

  static GreedyState start(uint64_t eos_token_id, uint64_t max_repeats = kMaxRepeats) {
    return GreedyState{eos_token_id, max_repeats};
  }
};

struct GreedyStep {
  bool keep_going = false;
  uint64_t token = 0;  // part of the output only when keep_going
};

// Arg-max with ties to the lowest index (NaN never wins, empty gives 0); false at the end
// token, or when the token would be accepted a (max_repeats + 1)-th time in a row (logged
// as a warning).
GreedyStep greedy_decode_step(GreedyState& state, std::span<const float> logits);

}  // namespace murvelle::engines
