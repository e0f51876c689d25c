/*
 * Picks the best token of one row and records it in the caller's GreedyState, so the same state
 * must be passed to each step of a sequence.
 */
#include "engines/decode/greedy.hpp"

#include "engines/decode/ctc.hpp"
#include "engines/engine.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines {

GreedyStep greedy_decode_step(GreedyState& state, std::span<const float> logits) {
  const uint64_t token = argmax_first(logits);
  if (token == state.eos_token_id) return {false, token};
  if (token == state.last_token) {
    ++state.repeat_count;
    // With a limit of 8, the ninth equal token in a row stops here.
    if (state.repeat_count > state.max_repeats) {
      logging::warn(log_target::kGreedy,
                    "Greedy decode: token {} repeated {} consecutive times, stopping", token,
                    state.repeat_count);
      return {false, token};
    }
  } else {
    state.repeat_count = 1;
  }
  state.last_token = token;
  return {true, token};
}

}  // namespace murvelle::engines
