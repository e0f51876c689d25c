/*
 * Checks how presses, releases, cancels and end-of-processing messages become start and stop calls
 * on an action. The table test feeds CoordinatorLogic directly with made-up times, so the debounce
 * and the grace period are probed to the millisecond without sleeping; the two thread tests run a
 * TranscriptionCoordinator and its worker. All of them share Recorder: the fake action writes its
 * calls and a recording flag there, and a callback hands the flag back to the logic, which so
 * learns whether a start really began recording. The thread tests order events with promises and
 * read the calls after shutdown().
 */
#include "transcription_coordinator/coordinator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log_capture.hpp"

namespace murvelle::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using Kind = CoordinatorState::Kind;

// Actions that only record their calls and move the recording flag as a microphone would.
struct Recorder {
  // Guards calls, which the coordinator's thread appends to while a test may read. The recording
  // flag is atomic instead, because the callbacks read it without taking this lock.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> recording{false};
  // The two switches are plain bools, so they have to be set before the first message is sent.
  bool mic_fails = false;
  bool stop_throws = false;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the comparison in a test works on a list that can no
  // longer change.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Holds nothing but a reference, so one instance can serve several bindings. The Recorder must
// outlive it.
class FakeAction : public actions::ShortcutAction {
 public:
  explicit FakeAction(Recorder& r) : r_(r) {}
  void start(const platform::AppHandle&, const std::string& id, const std::string& keys) override {
    r_.add("start " + id + " " + keys);
    // The call is noted before this line, so a start whose microphone fails still shows in the
    // list and only the flag stays false.
    if (!r_.mic_fails) r_.recording = true;
  }
  void stop(const platform::AppHandle&, const std::string& id, const std::string& keys) override {
    r_.add("stop " + id + " " + keys);
    r_.recording = false;
    // Throws last, when the call is noted and the flag is already down. The logic then meets an
    // exception from a stop that did end the recording, and the next press can start again.
    if (r_.stop_throws) throw std::runtime_error("stop blew up");
  }

 private:
  Recorder& r_;
};

// The returned function owns the action and gives out the same object each time. Ids are compared
// exactly, so 'Transcribe' with a capital gets null, which is what the row about a binding without
// an action uses.
ActionLookup lookup_for(Recorder& r) {
  auto action = std::make_shared<FakeAction>(r);
  return [action](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
    if (id == "transcribe" || id == "transcribe_with_post_process") return action;
    return nullptr;
  };
}

// One message or the mere passing of time, at a point in milliseconds.
struct Step {
  // Counted from the start of the case, not from the step before.
  int at_ms;
  std::optional<CoordinatorCommand> message;  // none: only time passes
};
// The defaults differ on purpose to watch for: a press is a toggle unless told otherwise, while a
// release is push-to-talk. A push-to-talk press therefore has to pass true, and a toggle release
// has to pass false.
Step press(int ms, const char* id = "transcribe", bool ptt = false, const char* keys = "ctrl+space") {
  return {ms, Input{id, keys, true, ptt}};
}
Step release(int ms, const char* id = "transcribe", bool ptt = true, const char* keys = "ctrl+space") {
  return {ms, Input{id, keys, false, ptt}};
}
Step cancel(int ms) { return {ms, Cancel{true}}; }
Step finished(int ms) { return {ms, ProcessingFinished{}}; }
Step idle_until(int ms) { return {ms, std::nullopt}; }

// Drives the decisions as the thread does: a release whose deadline passes before the next
// message arrives expires first.
void drive(CoordinatorLogic& logic, const std::vector<Step>& steps) {
  // Puts step 0 an hour past the clock's zero point, so a default-constructed time cannot fall
  // within the few milliseconds that the cases measure.
  const auto origin = Clock::time_point{} + 1h;
  for (const auto& step : steps) {
    const auto now = origin + std::chrono::milliseconds(step.at_ms);
    // A deadline equal to the step's time is not yet expired, so the message goes first. With a
    // release at 400 the deadline is 450: a step at 449 leaves it pending, one at 451 expires it.
    // The loop asks again after each expiry, so release_expired() must clear the deadline it
    // served, or the loop would not end.
    while (auto deadline = logic.deadline()) {
      if (*deadline >= now) break;
      logic.release_expired();
    }
    if (step.message) logic.handle(*step.message, now);
  }
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  Kind final_state;
  // Each entry is looked for anywhere in the captured log; the lists need not name every line a
  // case produces.
  std::vector<std::string> logged = {};
  std::vector<std::string> not_logged = {};
  // The rows are filled in by position, so a row that sets one of these switches must first give
  // both log lists, if only as {}.
  bool mic_fails = false;
  bool stop_throws = false;
};

// The whole line with target and level, so a changed level fails as well as changed wording. It
// matches presses of 'transcribe' only.
const std::string kDebounced = "[murvelle_lib::transcription_coordinator][DEBUG] Debounced press for 'transcribe'";

// The debounce accepts a press from 30 ms after its reference. With presses at 0, 20 and 35, the
// one at 20 is dropped and leaves the reference at 0, so 35 is far enough and stops the recording.
// A press refused because the pipeline is busy does move it: after 0 and a busy press at 100, the
// one at 120 is only 20 ms late and is dropped.
TEST(CoordinatorLogic, PressesReleasesCancelsAndEnds) {
  // A push-to-talk release waits 50 ms before it stops anything. After a release at 400, a press
  // at 410 withdraws it and recording goes on, whereas a second release at 410 stops at once with
  // its own keys, and the deadline at 450 then finds nothing to do. If processing also ends at
  // 420, a press at 440 lies inside the first release's grace, yet must start a new recording
  // instead of being taken for a withdrawal.
  const std::vector<Case> cases = {
      {"toggle: a bounce 20 ms later is dropped",
       {press(0), press(20)}, {"start transcribe ctrl+space"}, Kind::Recording, {kDebounced}},
      {"toggle: 29 ms is dropped",
       {press(0), press(29)}, {"start transcribe ctrl+space"}, Kind::Recording, {kDebounced}},
      {"toggle: 30 ms is accepted and stops",
       {press(0), press(30)}, {"start transcribe ctrl+space", "stop transcribe ctrl+space"},
       Kind::Processing, {}, {kDebounced}},
      {"a dropped press does not move the reference",
       {press(0), press(20), press(35)}, {"start transcribe ctrl+space", "stop transcribe ctrl+space"},
       Kind::Processing},
      {"a busy press still resets the reference",
       {press(0), press(100, "transcribe_with_post_process"), press(120)},
       {"start transcribe ctrl+space"}, Kind::Recording,
       {"[murvelle_lib::transcription_coordinator][DEBUG] Ignoring press for "
        "'transcribe_with_post_process': pipeline busy",
        kDebounced}},
      {"toggle: releases do nothing",
       {press(0), release(10, "transcribe", false), release(500, "transcribe", false)},
       {"start transcribe ctrl+space"}, Kind::Recording},
      {"push-to-talk: the stop comes 50 ms after the release, with its keys",
       {press(0, "transcribe", true), release(400, "transcribe", true, "ctrl+alt"), idle_until(449)},
       {"start transcribe ctrl+space"}, Kind::Recording},
      {"push-to-talk: ... and at the deadline it stops",
       {press(0, "transcribe", true), release(400, "transcribe", true, "ctrl+alt"), idle_until(451)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+alt"}, Kind::Processing},
      {"push-to-talk: a press 10 ms after the release keeps recording",
       {press(0, "transcribe", true), release(400), press(410, "transcribe", true), idle_until(1000)},
       {"start transcribe ctrl+space"}, Kind::Recording, {}, {kDebounced}},
      {"push-to-talk: a second release stops at once, the first expires idly",
       {press(0, "transcribe", true), release(400), release(410, "transcribe", true, "second"),
        idle_until(1000)},
       {"start transcribe ctrl+space", "stop transcribe second"}, Kind::Processing},
      {"push-to-talk: presses while recording or processing are ignored silently",
       {press(0, "transcribe", true), press(100, "transcribe_with_post_process", true), release(200),
        idle_until(300), press(400, "transcribe", true)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+space"}, Kind::Processing, {},
       {"[murvelle_lib::transcription_coordinator][DEBUG] Ignoring press for "
        "'transcribe_with_post_process': pipeline busy"}},
      {"push-to-talk: a stale release (its recording already stopped) does not swallow a press",
       {press(0, "transcribe", true), release(400), release(410), finished(420),
        press(440, "transcribe", true)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+space", "start transcribe ctrl+space"},
       Kind::Recording},
      {"cancel while processing waits for the end",
       {press(0), press(100), cancel(150)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+space"}, Kind::Processing},
      {"cancel while processing, then the end: idle",
       {press(0), press(100), cancel(150), finished(200)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+space"}, Kind::Idle},
      {"cancel drops a pending release: its deadline stops nothing",
       {press(0, "transcribe", true), release(400), cancel(410), idle_until(1000)},
       {"start transcribe ctrl+space"}, Kind::Idle},
      {"the end while recording returns to idle and the next press starts afresh",
       {press(0), finished(100), press(200)},
       {"start transcribe ctrl+space", "start transcribe ctrl+space"}, Kind::Recording},
      {"a forwarded toggle starts and a second one stops",
       {press(0, "transcribe", false, "CLI"), press(1000, "transcribe", false, "CLI")},
       {"start transcribe CLI", "stop transcribe CLI"}, Kind::Processing},
      {"a start that does not record stays idle and the next press retries",
       {press(0), press(100)}, {"start transcribe ctrl+space", "start transcribe ctrl+space"}, Kind::Idle,
       {"[murvelle_lib::transcription_coordinator][DEBUG] Start for 'transcribe' did not begin "
        "recording; staying idle"},
       {}, true},
      {"a binding without an action changes nothing",
       {press(0, "Transcribe")}, {}, Kind::Idle,
       {"[murvelle_lib::transcription_coordinator][WARN] No action in ACTION_MAP for 'Transcribe'"}},
      {"a failing stop is logged and the next press starts again",
       {press(0), press(100), press(200)},
       {"start transcribe ctrl+space", "stop transcribe ctrl+space", "start transcribe ctrl+space"},
       Kind::Recording,
       {"[murvelle_lib::transcription_coordinator][ERROR] Transcription coordinator failed on a "
        "message, back to idle: stop blew up"},
       {}, false, true},
      {"a clock reading earlier than the last press counts as no time passed",
       {press(100), press(50)}, {"start transcribe ctrl+space"}, Kind::Recording, {kDebounced}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture begins before the logic exists, and log and recorder are new for each row, so no
    // line or call from an earlier row can satisfy a later one.
    testing::LogCapture log;
    Recorder recorder;
    recorder.mic_fails = c.mic_fails;
    recorder.stop_throws = c.stop_throws;
    // The second callback reads the flag that the fake action sets. It keeps a reference to the
    // recorder, which is declared first and so outlives the logic.
    CoordinatorLogic logic(nullptr, {lookup_for(recorder), [&] { return recorder.recording.load(); }});
    drive(logic, c.steps);
    EXPECT_EQ(recorder.snapshot(), c.calls);
    EXPECT_EQ(logic.state().kind, c.final_state);
    for (const auto& line : c.logged) EXPECT_TRUE(log.contains(line)) << line;
    for (const auto& line : c.not_logged) EXPECT_FALSE(log.contains(line)) << line;
  }
}

TEST(TranscriptionCoordinator, TheThreadServesSendersInOrderAndExpiresTheGrace) {
  Recorder recorder;
  std::promise<void> stopped;
  std::atomic<bool> signalled{false};
  auto base = lookup_for(recorder);
  // Tells the test when the first stop has happened.
  struct Signal : actions::ShortcutAction {
    // Wraps the recording action instead of replacing it, so the calls are still noted in the
    // usual place.
    std::shared_ptr<actions::ShortcutAction> inner;
    std::promise<void>& done;
    std::atomic<bool>& once;
    Signal(std::shared_ptr<actions::ShortcutAction> inner, std::promise<void>& d, std::atomic<bool>& o)
        : inner(std::move(inner)), done(d), once(o) {}
    void start(const platform::AppHandle& a, const std::string& id, const std::string& k) override {
      inner->start(a, id, k);
    }
    void stop(const platform::AppHandle& a, const std::string& id, const std::string& k) override {
      // The inner stop runs before the promise is fulfilled, so the stop is already in the list
      // when the test wakes.
      inner->stop(a, id, k);
      // Setting a promise twice throws. The exchange lets only the first stop through, however
      // many follow.
      if (!once.exchange(true)) done.set_value();
    }
  };
  auto action = std::make_shared<Signal>(base("transcribe"), stopped, signalled);
  auto coordinator = TranscriptionCoordinator::start(
      nullptr, {[action](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
                  return id == "transcribe" ? action : nullptr;
                },
                [&] { return recorder.recording.load(); }, {}});
  // Push-to-talk press and release from another thread; nothing else arrives, so only the
  // grace period's end can stop the recording.
  std::thread keys([&] {
    // Both messages come from one thread, so the press is sent before the release. They carry the
    // push-to-talk flag, without which the release would do nothing.
    coordinator->send_input("transcribe", "ctrl+space", true, true);
    coordinator->send_input("transcribe", "ctrl+space", false, true);
  });
  keys.join();
  // Waits for the stop itself instead of sleeping for a guessed time, so a slow machine only makes
  // the test longer.
  stopped.get_future().wait();
  coordinator->notify_processing_finished();
  coordinator->shutdown();
  EXPECT_EQ(recorder.snapshot(),
            (std::vector<std::string>{"start transcribe ctrl+space", "stop transcribe ctrl+space"}));

  // Capture starts after the shutdown, so the warning found below belongs to the two late
  // messages. Sending to a coordinator that has ended is allowed: the message is dropped with a
  // warning, and the call count stays at the two from before.
  testing::LogCapture log;
  coordinator->send_input("transcribe", "CLI", true, false);
  coordinator->notify_cancel(false);
  EXPECT_TRUE(log.contains(
      "[murvelle_lib::transcription_coordinator][WARN] Transcription coordinator channel closed"));
  EXPECT_EQ(recorder.snapshot().size(), 2u);
}

// A bounce 5 ms after the press that started a slow start (an on-demand microphone opens
// for longer than the debounce) is handled long after it arrived: it is still a bounce.
TEST(TranscriptionCoordinator, ABounceIsMeasuredFromItsArrivalNotFromWhenItIsHandled) {
  testing::LogCapture log;
  Recorder recorder;
  // A clock moved by hand: 0 at the first press, 5 at the second, and 85 once the slow start goes
  // on. Measured by arrival the second press is 5 ms late and is dropped; measured when handled it
  // would be past the 30 ms limit and would stop the recording.
  std::atomic<int64_t> clock_ms{0};
  std::promise<void> second_sent;
  auto gate = second_sent.get_future().share();
  struct SlowStart : actions::ShortcutAction {
    std::shared_ptr<actions::ShortcutAction> inner;
    std::shared_future<void> gate;
    std::atomic<int64_t>& clock_ms;
    SlowStart(std::shared_ptr<actions::ShortcutAction> i, std::shared_future<void> g, std::atomic<int64_t>& c)
        : inner(std::move(i)), gate(std::move(g)), clock_ms(c) {}
    void start(const platform::AppHandle& a, const std::string& id, const std::string& k) override {
      // Holds the worker inside the first start until the second press has been sent, which
      // guarantees that the bounce waits in the queue during the start.
      gate.wait();
      // The time passes inside start(), before recording begins, as with a microphone that is slow
      // to open.
      clock_ms += 80;
      inner->start(a, id, k);
    }
    void stop(const platform::AppHandle& a, const std::string& id, const std::string& k) override {
      inner->stop(a, id, k);
    }
  };
  auto action = std::make_shared<SlowStart>(lookup_for(recorder)("transcribe"), gate, clock_ms);
  const auto origin = Clock::time_point{} + 1h;
  auto coordinator = TranscriptionCoordinator::start(
      nullptr, {[action](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
                  return id == "transcribe" ? action : nullptr;
                },
                [&] { return recorder.recording.load(); },
                [&] { return origin + std::chrono::milliseconds(clock_ms.load()); }});
  coordinator->send_input("transcribe", "ctrl+space", true, false);
  // The time must be set before the second send, which is to be stamped with it. This plain store
  // cannot wipe out the 80 ms added by the start, because the gate is still closed.
  clock_ms = 5;
  coordinator->send_input("transcribe", "ctrl+space", true, false);
  second_sent.set_value();
  // The checks below need the second press to have been handled, so shutdown() has to work through
  // the messages already queued before it returns.
  coordinator->shutdown();
  EXPECT_EQ(recorder.snapshot(), (std::vector<std::string>{"start transcribe ctrl+space"}));
  EXPECT_TRUE(log.contains(kDebounced));
}

}  // namespace
}  // namespace murvelle::transcription_coordinator
