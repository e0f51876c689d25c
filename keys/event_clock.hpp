#pragma once
// When an input happened, from the time its source stamped on it. An X server stamps each
// event with its own clock (milliseconds, 32 bits, wrapping every 49.7 days); a hook held up
// by a loaded machine takes presses in late, and all at once, so the moment it reads them
// says nothing about how far apart they came.
#include <chrono>
#include <cstdint>

namespace murvelle::keys {

// Maps one source's event times onto the steady clock. The least delayed event seen so far
// gives the offset between the two clocks: the others are placed by their own time, never
// later than when they were read. One per source; not shared between threads.
class EventClock {
 public:
  using Clock = std::chrono::steady_clock;
  // A source clock that reads this much behind where it should (it was set back) starts the
  // mapping anew, as does the first event.
  static constexpr std::chrono::milliseconds kStepBack{1000};

  // `server_ms`: the event's own time; `read_at`: when it was read.
  Clock::time_point map(uint32_t server_ms, Clock::time_point read_at);

 private:
  bool known_ = false;
  // read time minus source time of the least delayed event.
  Clock::duration offset_{};
};

}  // namespace murvelle::keys
