// Cancellation against the real microphone manager on the scripted device layer and the
// real coordinator thread.
#include "actions/cancel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "actions/feedback.hpp"
#include "lib/log_capture.hpp"
#include "live_transcription/live_session.hpp"
#include "live_transcription/streaming_session.hpp"
#include "managers/audio/manager_fixture.hpp"
#include "platform/task_runtime.hpp"
#include "shortcut/shortcut.hpp"
#include "support/ws_test_server.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::actions {
namespace {

// Sets the label alone, the name by which the emitted events are matched to this window as their
// target.
platform::WindowOptions overlay_window() {
  platform::WindowOptions options;
  options.label = clipboard::kOverlayLabel;
  return options;
}

using managers::audio::AudioRecordingManager;
using managers::audio::RecordingState;
using namespace std::chrono_literals;

// The dictation binding's start, reduced to opening the recording (and its mute).
class RecordingAction final : public ShortcutAction {
 public:
  explicit RecordingAction(std::shared_ptr<AudioRecordingManager> audio) : audio_(std::move(audio)) {}
  void start(const platform::AppHandle&, const std::string& id, const std::string&) override {
    auto started = audio_->try_start_recording(id, audio_toolkit::VadMode::Off);
    // The mute is tied to the generation of the recording just opened. It comes before the count
    // below, so a test woken by wait_for_starts already sees the devices muted.
    if (started) audio_->apply_mute_if_wanted(started->generation);
    std::lock_guard lock(mutex_);
    // Counts refused recordings as well, so a waiter wakes on failure too and the test's own
    // is_recording check reports it.
    ++starts_;
    changed_.notify_all();
  }
  void stop(const platform::AppHandle&, const std::string&, const std::string&) override {}
  // Waits for a running total, not for the next start: a start that ran before the call is already
  // counted and the wait ends at once. Callers therefore pass the number of presses sent so far.
  void wait_for_starts(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return starts_ >= n; });
  }

 private:
  std::shared_ptr<AudioRecordingManager> audio_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int starts_ = 0;
};

// One row of starting conditions with its expected result; the name becomes the last part of the
// test's name.
struct CancelCase {
  const char* name;
  bool recording;
  bool always_on;
  bool lazy_close;
  // Compared only when a recording was running. The idle case expects the stream to stay as it was
  // before the cancel.
  bool stream_open_after;
};

// Adds the case row to the app fixture. The alias below gives the unparameterized test a suite of
// its own, since GoogleTest does not let TEST_F and TEST_P share one.
class CancelTest : public testing::AudioAppTest, public ::testing::WithParamInterface<CancelCase> {};
using CancelLiveTest = testing::AudioAppTest;

TEST_P(CancelTest, DiscardsTheRecordingLiftsItsMuteAndFreesTheCoordinator) {
  const auto& c = GetParam();
  change_settings([&](auto& s) {
    s.always_on_microphone = c.always_on;
    s.lazy_stream_close = c.lazy_close;
    s.mute_while_recording = true;
  });
  auto audio = make_manager();
  ASSERT_TRUE(audio);
  app_->manage(audio);
  ASSERT_TRUE(app_->create_window(overlay_window()));
  auto action = std::make_shared<RecordingAction>(audio);
  // Time for the coordinator stands still until the test moves it. It is atomic because the
  // coordinator's thread can read it through the clock function while the test writes.
  std::atomic<int64_t> clock_ms{0};
  auto coordinator = transcription_coordinator::TranscriptionCoordinator::start(
      app_, {[action](const std::string& id) -> std::shared_ptr<ShortcutAction> {
               // Only the dictation binding resolves here; for other ids the coordinator gets a
               // null action.
               return id == "transcribe" ? action : nullptr;
             },
             {},
             [&] { return transcription_coordinator::Clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); }});
  app_->manage(coordinator);

  int starts = 0;
  if (c.recording) {
    coordinator->send_input("transcribe", "ctrl+space", true, false);
    // The press is handled on the coordinator's thread, so the recording may not be open when
    // send_input returns. The state checks are valid only after this wait.
    action->wait_for_starts(++starts);
    ASSERT_TRUE(audio->is_recording());
    ASSERT_TRUE(devices_->muted());
  }
  const bool open_before = audio->stream_open();
  // Both counters are saved before the cancel and later compared relative to these values, so the
  // test does not depend on where they start.
  const auto cancels = audio->cancel_generation();
  const auto generation = audio->recording_generation();

  testing::LogCapture log;
  cancel_current_operation(app_);

  EXPECT_EQ(audio->state(), RecordingState::idle());
  EXPECT_FALSE(audio->is_recording());
  EXPECT_EQ(audio->cancel_generation(), cancels + 1);
  EXPECT_GT(audio->recording_generation(), generation);
  // In the lazy row a recording ran and true is expected, so the stream must still be open after
  // the cancel; with lazy_close false the same setup must have closed it.
  EXPECT_EQ(audio->stream_open(), c.recording ? c.stream_open_after : open_before);
  EXPECT_FALSE(devices_->muted());
  {
    auto indicators = clipboard::indicators(*app_);
    // Both fields are read under one lock, and the block ends right after them so that it is not
    // held during the later calls.
    std::lock_guard lock(indicators->mutex);
    EXPECT_EQ(indicators->tray, clipboard::TrayState::Idle);
    EXPECT_FALSE(indicators->overlay_visible);
  }
  // The overlay is told once to hide; a level reading of the live microphone may come before.
  std::string overlay_events;
  int hides = 0;
  for (const auto& e : app_->emitted())
    if (e.target == clipboard::kOverlayLabel) {
      overlay_events += e.event + "; ";
      // The comparison adds 1 for a hide and 0 for a level reading, while the joined names above
      // serve as the failure message.
      hides += e.event == "hide-overlay";
      EXPECT_TRUE(e.event == "hide-overlay" || e.event == "mic-level") << e.event;
    }
  EXPECT_EQ(hides, 1) << overlay_events;
  EXPECT_TRUE(log.contains("[murvelle_lib::utils][INFO] Initiating operation cancellation..."));
  EXPECT_TRUE(log.contains("[murvelle_lib::utils][INFO] Operation cancellation completed - returned to idle state"));

  // The coordinator is idle again: the next press starts a new recording.
  clock_ms += 1000;
  coordinator->send_input("transcribe", "ctrl+space", true, false);
  // In the idle case this waits for the first start, in the others for the second, because starts
  // was raised only if a recording was opened above.
  action->wait_for_starts(++starts);
  EXPECT_TRUE(audio->is_recording());

  // A second cancel finds nothing to discard; the counters move on all the same.
  cancel_current_operation(app_);
  cancel_current_operation(app_);
  // One cancel before the new press and two after it make three, although the last one had no
  // recording to discard.
  EXPECT_EQ(audio->cancel_generation(), cancels + 3);
  EXPECT_FALSE(audio->is_recording());
  // Stops the coordinator while clock_ms, which its clock function holds by reference, is still in
  // scope.
  coordinator->shutdown();
  shortcut::drain_cancel_queue(*app_);
}

// A live session of the cancelled recording is closed at once, the way its service expects,
// not left open until the next dictation replaces it.
TEST_F(CancelLiveTest, ClosesTheLiveSessionOfTheCancelledRecording) {
  auto audio = make_manager();
  ASSERT_TRUE(audio);
  app_->manage(audio);
  auto runtime = std::make_shared<platform::TaskRuntime>();
  app_->manage(runtime);
  auto slot = std::make_shared<live_transcription::LiveSessionSlot>();
  app_->manage(slot);
  murvelle::testing::WsTestServer server;
  auto session = live_transcription::connect_session(
      *runtime, nullptr, std::make_unique<live_transcription::DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  // The sender has to be taken from the session before the next step moves the session into the
  // slot.
  audio->set_live_audio_sink(live_transcription::make_live_audio_sink((*session)->audio_sender()));
  slot->put(std::move(*session));

  cancel_current_operation(app_);
  // The slot must be empty as soon as the cancel returns. The closing exchange crosses a socket,
  // so the peer gets up to five seconds for it.
  EXPECT_TRUE(slot->empty());
  ASSERT_TRUE(peer->wait_gone(5s));
  // Comparing the whole list fixes the order, Finalize before CloseStream, and shows that nothing
  // else was sent. No recording was opened here, so no audio is expected either.
  EXPECT_EQ(peer->messages(), (std::vector<murvelle::testing::WsMessage>{{true, R"({"type":"Finalize"})"},
                                                                         {true, R"({"type":"CloseStream"})"}}));
  // 1000 is the WebSocket code for a normal closure, so the client ended the connection with a
  // proper close frame.
  EXPECT_EQ(peer->client_close(), std::optional<uint16_t>(1000));
  runtime->shutdown();
  shortcut::drain_cancel_queue(*app_);
}

// The two on-demand rows differ only in lazy_close, which alone decides whether the stream
// outlives the cancel. Row names must be unique and fit for a GoogleTest name, without spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(
    States, CancelTest,
    ::testing::Values(CancelCase{"idle", false, false, false, false},
                      CancelCase{"on_demand_closes_now", true, false, false, false},
                      CancelCase{"on_demand_lazy_keeps_it_for_the_idle_close", true, false, true, true},
                      CancelCase{"always_on_keeps_the_stream", true, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murvelle::actions
