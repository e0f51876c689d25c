#include "keys/event_clock.hpp"

namespace murvelle::keys {

EventClock::Clock::time_point EventClock::map(uint32_t server_ms, Clock::time_point read_at) {
  using std::chrono::milliseconds;
  const Clock::duration now = read_at.time_since_epoch();
  if (!known_) {
    known_ = true;
    offset_ = now - milliseconds(server_ms);
    return read_at;
  }
  // The source's time, unwrapped: the one with these low 32 bits nearest to what the source's
  // clock reads now by the offset. Unlike the last event's time, that holds after any pause.
  const int64_t expected = std::chrono::floor<milliseconds>(now - offset_).count();
  const int64_t source = expected + static_cast<int32_t>(server_ms - static_cast<uint32_t>(expected));
  const Clock::duration lag = now - offset_ - milliseconds(source);
  // Read sooner than any before, or the source's clock was set forward or back: a new offset.
  if (lag < Clock::duration::zero() || lag > kStepBack) offset_ = now - milliseconds(source);
  return Clock::time_point(milliseconds(source) + offset_);
}

}  // namespace murvelle::keys
