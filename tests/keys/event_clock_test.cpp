/*
 * Checks how EventClock turns a server's 32-bit millisecond times into local clock times. Each
 * case feeds one clock a sequence of events, giving the server's time, the moment of reading and
 * the expected result. The clock learns from earlier events, so the steps of a case depend on
 * their order.
 */
#include "keys/event_clock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace murvelle::keys {
namespace {

using std::chrono::milliseconds;
using Clock = EventClock::Clock;

struct Step {
  uint32_t server_ms;  // the event's own time
  int64_t read_ms;     // when it was read, from an origin
  int64_t want_ms;     // when it happened, from the same origin
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr uint32_t kWrap = 0xffffffffu;  // the last millisecond before the server's time wraps
// Sixty days are 5,184,000,000 ms, more than the 4,294,967,296 values of a 32-bit time. The casts
// in the cases keep the remainder, as a wrapped server time would.
constexpr int64_t kDays60 = 60LL * 24 * 3600 * 1000;

TEST(EventClock, PlacesEventsByTheirOwnTime) {
  // In the wrapping case, kWrap - 9 to 5 is 15 ms: nine to reach kWrap, one to reach zero and five
  // more.
  const Case cases[] = {
      {"prompt events keep their spacing", {{1000, 0, 0}, {1005, 5, 5}, {1020, 20, 20}}},
      {"events read late, together, keep the spacing they came with",
       {{1000, 0, 0}, {1005, 45, 5}, {1020, 45, 20}, {1100, 100, 100}}},
      {"a first event read late is bettered by a prompt one",
       {{1000, 30, 30}, {1010, 40, 40}, {1050, 50, 50}, {1060, 95, 60}}},
      {"the server's time wraps", {{kWrap - 9, 0, 0}, {5, 15, 15}, {10, 40, 20}}},
      {"a pause longer than the wrap",
       {{1000, 0, 0}, {static_cast<uint32_t>(1000 + kDays60), kDays60, kDays60},
        {static_cast<uint32_t>(1010 + kDays60), kDays60 + 30, kDays60 + 10}}},
      {"the server's clock set back starts anew", {{5000, 0, 0}, {2000, 10, 10}, {2010, 30, 20}}},
      {"the server's clock set forward starts anew", {{1000, 0, 0}, {9000, 10, 10}, {9005, 20, 15}}},
      {"a late event within the step-back bound is still placed by its time",
       {{1000, 0, 0}, {1010, 10 + EventClock::kStepBack.count(), 10}}},
  };
  const Clock::time_point origin = Clock::time_point{} + std::chrono::hours(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, as it carries state from one event to the next.
    EventClock clock;
    for (const Step& s : c.steps) {
      Clock::time_point read = origin + milliseconds(s.read_ms);
      Clock::time_point at = clock.map(s.server_ms, read);
      EXPECT_EQ(at, origin + milliseconds(s.want_ms)) << "event at " << s.server_ms;
      EXPECT_LE(at, read);
    }
  }
}

}  // namespace
}  // namespace murvelle::keys
