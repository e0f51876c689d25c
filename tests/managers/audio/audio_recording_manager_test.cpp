// The microphone manager on the scripted device layer: when the stream is open, recordings,
// cancellation, mute, device and channel changes, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/log_capture.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/live_preview.hpp"
#include "managers/audio/manager_fixture.hpp"

namespace murvelle::managers::audio {
namespace {

using namespace std::chrono_literals;
using audio_toolkit::RecvStatus;
using audio_toolkit::VadMode;
using Kind = RecordingState::Kind;

// Adds log capture and a start helper to the shared fixture. Many tests compare complete log
// lines, so the wording, level and target of those messages are part of the behaviour checked
// here.
class ManagerTest : public testing::AudioAppTest {
 protected:
  // Starts a recording and waits for its first samples.
  void record(AudioRecordingManager& manager, const std::string& binding = "transcribe") {
    // A fatal assertion returns from this helper only, and the calling test goes on. Waiting on
    // the ready channel matters because a successful start does not yet mean that audio has
    // arrived.
    auto started = manager.try_start_recording(binding, VadMode::Off);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(started->ready.recv_for(kWait).status, RecvStatus::Value);
  }
  // A member, so it is capturing before SetUp runs and before any manager exists, and messages
  // logged during construction are seen too.
  testing::LogCapture log_;
};

TEST_F(ManagerTest, OnDemandOpensForTheRecordingAndClosesAfterIt) {
  auto manager = make_manager();
  EXPECT_FALSE(manager->stream_open());
  EXPECT_EQ(manager->mode(), MicrophoneMode::OnDemand);

  // Read before the start so that the increase by exactly one can be checked. The generation
  // handed back with a start is what apply_mute_if_wanted later compares to tell whether that
  // recording is still the current one.
  const auto generation = manager->recording_generation();
  auto started = manager->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->generation, generation + 1);
  EXPECT_TRUE(manager->stream_open());
  EXPECT_TRUE(manager->is_recording());
  EXPECT_EQ(manager->state(), RecordingState::recording("transcribe"));
  // One recording at a time: a second start is refused even for another binding, and the first one
  // goes on untouched.
  EXPECT_EQ(manager->try_start_recording("other", VadMode::Off).error(), "Already recording");
  ASSERT_EQ(started->ready.recv_for(kWait).status, RecvStatus::Value);

  // A stop for another binding leaves the recording running.
  EXPECT_FALSE(manager->stop_recording("other", manager->cancel_generation()));
  EXPECT_TRUE(manager->is_recording());

  auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
  ASSERT_TRUE(samples);
  // A recording shorter than a second is padded to 1.25 s.
  EXPECT_EQ(samples->size(), 20000u);
  // The 20000 samples are 1.25 s at 16000 Hz. The fixture's microphone sends the constant 3000,
  // which becomes 3000 / 32768, about 0.0916. Tone in front and zero at the back show that the
  // padding is appended after the audio.
  EXPECT_FLOAT_EQ(samples->front(), 3000.0f / 32768.0f);
  EXPECT_EQ(samples->back(), 0.0f);
  EXPECT_EQ(manager->state(), RecordingState::idle());
  EXPECT_FALSE(manager->is_recording());
  EXPECT_FALSE(manager->stream_open());
  EXPECT_TRUE(log_.contains("[murvelle_lib::managers::audio][DEBUG] Recording requested for binding transcribe"));
  EXPECT_TRUE(log_.contains("[murvelle_lib::managers::audio][DEBUG] Microphone stream stopped"));
}

// In always-on mode the stream belongs to the manager and not to a recording: it is open before
// the first start and stays open after the stop. An open error therefore comes out of create
// itself.
TEST_F(ManagerTest, AlwaysOnOpensAtConstructionOrFailsWithTheOpenError) {
  change_settings([](auto& s) { s.always_on_microphone = true; });
  {
    // The inner scope ends this manager before the default device is taken away, so that the
    // second create starts afresh.
    auto manager = make_manager();
    EXPECT_TRUE(manager->stream_open());
    record(*manager);
    EXPECT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
    EXPECT_TRUE(manager->stream_open());
  }
  devices_->set_default(platform::AudioDirection::Input, std::nullopt);
  // Calls create directly, since make_manager reports a failed creation as a test failure.
  auto failed = AudioRecordingManager::create(app_, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No input device found");
}

TEST_F(ManagerTest, AFailedStartLeavesTheManagerIdleWithTheErrorUnchanged) {
  // Both microphones are still listed, but none is selected in the settings and there is no
  // default left, so nothing can be opened. Creating the manager still works because on-demand
  // mode opens no stream until a recording starts.
  devices_->set_default(platform::AudioDirection::Input, std::nullopt);
  auto manager = make_manager();
  auto started = manager->try_start_recording("transcribe", VadMode::Off);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No input device found");
  EXPECT_EQ(manager->state(), RecordingState::idle());
  EXPECT_FALSE(manager->is_recording());
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::managers::audio][ERROR] Failed to open microphone stream: No input device found"));
}

TEST_F(ManagerTest, CancellingDiscardsTheRecordingWhereverItIs) {
  auto manager = make_manager();
  record(*manager);
  const auto before = manager->cancel_generation();
  manager->cancel_recording();
  EXPECT_EQ(manager->cancel_generation(), before + 1);
  EXPECT_EQ(manager->state(), RecordingState::idle());
  EXPECT_FALSE(manager->is_recording());
  EXPECT_FALSE(manager->stream_open());
  // The recording was already thrown away, so a late stop for the same binding finds nothing to
  // return, even with the current cancel generation.
  EXPECT_FALSE(manager->stop_recording("transcribe", manager->cancel_generation()));

  // During the extra buffer: the wait ends, the recorder is still stopped, no samples.
  change_settings([](auto& s) { s.extra_recording_buffer_ms = 600000; });
  record(*manager);
  // Starts out holding a value, so the check for an empty result can only pass if the stopper
  // thread really assigned one.
  std::optional<std::vector<float>> result{std::vector<float>{1.0f}};
  // The stop blocks for the extra buffer of 600000 ms, ten minutes, so it needs its own thread.
  // The loop below waits for the Stopping state; a cancel sent earlier would meet a running
  // recording and repeat the case above.
  std::thread stopper([&] { result = manager->stop_recording("transcribe", manager->cancel_generation()); });
  while (manager->state().kind != Kind::Stopping) std::this_thread::sleep_for(1ms);
  manager->cancel_recording();
  // The join returns soon only if the cancel wakes the waiting stop. It must also come before
  // result is read, because the other thread writes it.
  stopper.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(manager->state(), RecordingState::idle());
  EXPECT_FALSE(manager->is_recording());
  EXPECT_FALSE(manager->stream_open());
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::managers::audio][DEBUG] Extra recording buffer: sleeping 600000ms before stopping"));
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::managers::audio][DEBUG] Cancellation requested while recording is stopping"));
  EXPECT_TRUE(log_.contains("[murvelle_lib::managers::audio][DEBUG] Recording stop cancelled during extra buffer"));
}

// One state of the output before the recording and what is expected of it afterwards. The three
// cases cover a known unmuted output, a known muted one and a state that cannot be read;
// muted_after is checked once the mute is removed.
struct MuteCase {
  const char* what;
  bool muted_before;
  bool read_fails;
  bool muted_after;
  const char* applied_line;
};

// Takes WithParamInterface and not TestWithParam, because ManagerTest already derives from the
// GoogleTest base class and a second copy of it would be ambiguous.
class MuteTest : public ManagerTest, public ::testing::WithParamInterface<MuteCase> {};

TEST_P(MuteTest, TheOutputGetsBackTheMuteItHadBefore) {
  const auto& c = GetParam();
  devices_->set_muted(c.muted_before);
  if (c.read_fails) devices_->fail_mute_read("no output");
  auto manager = make_manager();
  manager->apply_mute();  // closed stream: nothing
  EXPECT_TRUE(devices_->mute_calls().empty());

  record(*manager);
  manager->apply_mute();
  manager->apply_mute();  // once per recording
  EXPECT_TRUE(devices_->muted());
  // The list holds the manager's writes and not the test's own set_muted above, which left it
  // empty. Two apply_mute calls give a single true, even when the output was muted already.
  EXPECT_EQ(devices_->mute_calls(), std::vector<bool>{true});
  manager->remove_mute();
  // Removing the mute restores the remembered state: a user's own mute stays on. When the earlier
  // state could not be read, the output ends up unmuted.
  EXPECT_EQ(devices_->muted(), c.muted_after);
  EXPECT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
  EXPECT_TRUE(log_.contains(std::string("[murvelle_lib::managers::audio][DEBUG] ") + c.applied_line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuteTest,
    ::testing::Values(MuteCase{"unmuted", false, false, false, "Mute applied (prev_muted=Some(false))"},
                      MuteCase{"muted_by_user", true, false, true, "Mute applied (prev_muted=Some(true))"},
                      MuteCase{"unreadable", false, true, false, "Mute applied (prev_muted=None)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Muting needs both the setting and a generation that is still current. Of the three cases only
// the first has both; the last wants the mute, but its recording has been overtaken.
TEST_F(ManagerTest, TheReadyRecordingIsMutedOnlyWhenAskedAndStillCurrent) {
  struct Case {
    bool setting;
    bool stale;
    bool muted;
  };
  // One manager serves all the cases, so each round ends by lifting the mute and cancelling;
  // otherwise the next start would be refused with "Already recording".
  auto manager = make_manager();
  for (const Case c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    change_settings([&](auto& s) { s.mute_while_recording = c.setting; });
    auto started = manager->try_start_recording("transcribe", VadMode::Off);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->ready.recv_for(kWait).status, RecvStatus::Value);
    if (c.stale) manager->advance_recording_generation();  // the flow began a stop meanwhile
    // The generation comes from the start and not from the manager now. In the stale case the
    // manager's counter has moved past it, so the call returns false and leaves the output alone.
    EXPECT_EQ(manager->apply_mute_if_wanted(started->generation), c.muted);
    EXPECT_EQ(devices_->muted(), c.muted);
    manager->remove_mute();
    manager->cancel_recording();
  }
}

// There is no remove_mute here on purpose: closing the stream alone has to give the sound back, or
// a cancelled recording would leave the output muted.
TEST_F(ManagerTest, ClosingTheStreamLiftsTheMute) {
  auto manager = make_manager();
  record(*manager);
  manager->apply_mute();
  ASSERT_TRUE(devices_->muted());
  manager->cancel_recording();  // on demand: closes the stream
  EXPECT_FALSE(devices_->muted());
}

// Changing the microphone must not throw away the recording in progress.
TEST_F(ManagerTest, AMicrophoneChangeDuringARecordingWaitsForItsEnd) {
  change_settings([](auto& s) { s.always_on_microphone = true; });
  auto manager = make_manager();
  record(*manager);
  ASSERT_EQ(stream_device(*manager), "desk");

  change_settings([](auto& s) { s.selected_microphone = "USB Mic"; });
  // The update reports success although nothing moves yet. The new choice is in the settings, and
  // the open stream stays on the old device until the recording has ended.
  ASSERT_TRUE(manager->update_selected_device());
  EXPECT_EQ(stream_device(*manager), "desk");
  EXPECT_TRUE(manager->is_recording());

  auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
  ASSERT_TRUE(samples);
  ASSERT_FALSE(samples->empty());
  EXPECT_FLOAT_EQ(samples->front(), 3000.0f / 32768.0f);
  // Once the recording is over the always-on stream moves to the new microphone.
  EXPECT_EQ(stream_device(*manager), "usb");
}

TEST_F(ManagerTest, AMicrophoneChangeReopensAnIdleOpenStreamOnly) {
  auto manager = make_manager();
  change_settings([](auto& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(manager->update_selected_device());  // closed: nothing opens
  EXPECT_FALSE(manager->stream_open());
  // Stronger than the check before it: no stream was ever created on the device layer, so the
  // update did not open one and close it again.
  EXPECT_TRUE(devices_->streams().empty());

  ASSERT_TRUE(manager->update_mode(MicrophoneMode::AlwaysOn));
  EXPECT_EQ(stream_device(*manager), "usb");
  // With no microphone selected the stream goes back to the system default, which the fixture sets
  // to "desk".
  change_settings([](auto& s) { s.selected_microphone.reset(); });
  ASSERT_TRUE(manager->update_selected_device());
  EXPECT_EQ(stream_device(*manager), "desk");
}

TEST_F(ManagerTest, AVanishedMicrophoneIsResetButAFailedListingKeepsTheChoice) {
  change_settings([](auto& s) { s.selected_microphone = "USB Mic"; });
  // While the listing fails, the manager cannot know whether "USB Mic" exists. It opens the
  // default device for now, keeps the stored choice and announces nothing.
  devices_->fail_listing("sound server busy");
  auto manager = make_manager();
  ASSERT_TRUE(manager->update_mode(MicrophoneMode::AlwaysOn));
  EXPECT_EQ(stream_device(*manager), "desk");
  EXPECT_EQ(stored().selected_microphone, "USB Mic");
  EXPECT_TRUE(app_->emitted().empty());

  // From here on the listing works again, so a name missing from it really is gone and the choice
  // may be reset.
  devices_->fail_listing(std::nullopt);
  change_settings([](auto& s) { s.selected_microphone = "Gone Mic"; });
  ASSERT_TRUE(manager->update_selected_device());
  EXPECT_EQ(stream_device(*manager), "desk");
  EXPECT_EQ(stored().selected_microphone, std::nullopt);
  const auto events = app_->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].event, "settings-changed");
  // The store holds no value after the reset, while the event spells the same state as "Default".
  EXPECT_EQ(events[0].payload.dump(), R"({"setting":"selected_microphone","value":"Default"})");
}

// The stream still opens on the default device, but a reset the settings file cannot keep is
// not announced: the stored choice stays as it was.
TEST_F(ManagerTest, AVanishedMicrophoneResetThatCannotBeSavedIsNotAnnounced) {
  change_settings([](auto& s) { s.selected_microphone = "Gone Mic"; });
  // Made in on-demand mode, so the missing microphone is not looked up yet. That leaves time to
  // block the settings file before update_mode opens the stream and tries the reset.
  auto manager = make_manager();
  const auto file = *settings::settings_store_path(*app_);
  // The file's place is taken by a folder: no write can replace it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  ASSERT_TRUE(manager->update_mode(MicrophoneMode::AlwaysOn));
  EXPECT_EQ(stream_device(*manager), "desk");
  // The settings can still be read although their file is gone, so this value does not come from
  // the file on disk.
  EXPECT_EQ(stored().selected_microphone, "Gone Mic");
  for (const auto& e : app_->emitted()) EXPECT_NE(e.event, "settings-changed") << e.payload.dump();
  std::filesystem::remove_all(file);
}

TEST_F(ManagerTest, AFailedStreamIsRebuiltByTheNextRecording) {
  auto manager = make_manager();
  ASSERT_TRUE(manager->update_mode(MicrophoneMode::AlwaysOn));
  // Losing the device does not reopen the stream by itself here; the next start does it. The
  // default moves to "usb" first, so that the reopening has a device to find.
  devices_->unplug("desk");
  devices_->set_default(platform::AudioDirection::Input, "usb");
  // The stream reports the loss on its own thread; the flag is raised right after the log line.
  while (!log_.contains("[murvelle_lib::audio_toolkit::audio::recorder][ERROR] Stream error: device removed"))
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  record(*manager);
  EXPECT_EQ(stream_device(*manager), "usb");
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::managers::audio][WARN] Microphone stream is no longer running (device disconnected?); reopening"));
}

TEST_F(ManagerTest, TheChannelCannotChangeDuringARecording) {
  auto manager = make_manager();
  record(*manager);
  EXPECT_EQ(manager->update_selected_channel(1).error(), "Cannot change the input channel while recording");
  manager->cancel_recording();
  // The cancel has closed the on-demand stream, so the change is accepted, and it must not open
  // the stream again.
  ASSERT_TRUE(manager->update_selected_channel(1));
  EXPECT_FALSE(manager->stream_open());
}

// A starting situation, a switch and its outcome. mode_after is listed apart from the target
// because a switch that fails to open the stream leaves the old mode in force.
struct ModeCase {
  const char* what;
  bool start_always_on;
  bool recording;
  bool device_present;
  MicrophoneMode to;
  bool succeeds;
  MicrophoneMode mode_after;
  bool open_after;
};

class ModeTest : public ManagerTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, SwitchingModesOpensOrClosesTheStream) {
  const auto& c = GetParam();
  change_settings([&](auto& s) { s.always_on_microphone = c.start_always_on; });
  auto manager = make_manager();
  // The order matters: the manager and the recording need the default device, so it is removed
  // only after both have started.
  if (c.recording) record(*manager);
  if (!c.device_present) devices_->set_default(platform::AudioDirection::Input, std::nullopt);
  auto updated = manager->update_mode(c.to);
  EXPECT_EQ(updated.has_value(), c.succeeds);
  if (!updated) {
    EXPECT_EQ(updated.error(), "No input device found");
  }
  EXPECT_EQ(manager->mode(), c.mode_after);
  // Leaving always-on mode closes an idle stream, but in the case "to_on_demand_recording" it
  // stays open, since closing it would cut off the recording.
  EXPECT_EQ(manager->stream_open(), c.open_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTest,
    ::testing::Values(
        ModeCase{"to_always_on", false, false, true, MicrophoneMode::AlwaysOn, true, MicrophoneMode::AlwaysOn, true},
        ModeCase{"to_always_on_fails", false, false, false, MicrophoneMode::AlwaysOn, false,
                 MicrophoneMode::OnDemand, false},
        ModeCase{"to_on_demand_idle", true, false, true, MicrophoneMode::OnDemand, true, MicrophoneMode::OnDemand, false},
        ModeCase{"to_on_demand_recording", true, true, true, MicrophoneMode::OnDemand, true,
                 MicrophoneMode::OnDemand, true},
        ModeCase{"same_mode", true, false, true, MicrophoneMode::AlwaysOn, true, MicrophoneMode::AlwaysOn, true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ManagerTest, ALazyCloseActsOnlyIfNothingVoidedIt) {
  change_settings([](auto& s) { s.lazy_stream_close = true; });
  // The option shortens the idle delay to 20 ms, so the test can wait for the real close instead
  // of simulating it.
  auto manager = make_manager({std::chrono::milliseconds(20)});
  record(*manager);
  ASSERT_TRUE(manager->stop_recording("transcribe", manager->cancel_generation()));
  while (manager->stream_open()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(log_.contains("[murvelle_lib::managers::audio][INFO] Closing idle microphone stream after 20ms"));

  // A recording start voids a pending close: the stream outlives the delay.
  auto slow = make_manager({std::chrono::hours(1)});
  record(*slow);
  ASSERT_TRUE(slow->stop_recording("transcribe", slow->cancel_generation()));
  // Read after the stop has scheduled its close. With a delay of one hour an open stream proves
  // little by itself; the rise of this counter on the next start shows that the pending close was
  // voided.
  const auto scheduled = slow->idle_close_generation();
  record(*slow);
  EXPECT_GT(slow->idle_close_generation(), scheduled);
  EXPECT_TRUE(slow->stream_open());
}

TEST_F(ManagerTest, KeptFramesReachThePreviewAndTheLiveSink) {
  auto slot = std::make_shared<LivePreviewSlot>();
  // Atomic because audio callbacks may run on another thread while the test reads the totals.
  std::atomic<size_t> preview{0}, live{0};
  slot->install([&](std::vector<float> samples) {
    preview += samples.size();
    return true;
  });
  // Calls create directly because make_manager passes no preview slot.
  auto made = AudioRecordingManager::create(app_, slot);
  ASSERT_TRUE(made);
  auto manager = *made;
  manager->set_live_audio_sink(std::make_shared<const std::function<void(std::span<const float>)>>(
      [&](std::span<const float>) { ++live; }));  // no open recorder: dropped
  record(*manager);
  // Replaces the first sink once samples are flowing. Frames kept before this point reached the
  // preview only, which is why the live total may be smaller than the preview's but not larger.
  manager->set_live_audio_sink(std::make_shared<const std::function<void(std::span<const float>)>>(
      [&](std::span<const float> s) { live += s.size(); }));
  auto samples = manager->stop_recording("transcribe", manager->cancel_generation());
  ASSERT_TRUE(samples);
  EXPECT_GT(preview.load(), 0u);
  // Samples arrive in whole frames of 480, which is 30 ms at 16000 Hz.
  EXPECT_EQ(preview.load() % 480, 0u);
  EXPECT_LE(live.load(), preview.load());
  // The callback is still in the slot after the stop. Taking it out empties the slot, so the next
  // check finds it inactive.
  EXPECT_FALSE(slot->take() == nullptr);
  EXPECT_FALSE(slot->active());
}

TEST_F(ManagerTest, LevelsGoToTheOverlayWindowWhileRecording) {
  platform::WindowOptions overlay;
  // The label must match the event target checked below, and the window has to exist before the
  // recording starts.
  overlay.label = "recording_overlay";
  ASSERT_TRUE(app_->create_window(overlay));
  auto manager = make_manager();
  record(*manager);
  // Searches the whole list of emitted events on every call and returns the first level event, so
  // the loop below can poll it.
  auto level_event = [&]() -> std::optional<platform::EmittedEvent> {
    for (const auto& e : app_->emitted())
      if (e.event == "mic-level") return e;
    return std::nullopt;
  };
  while (!level_event()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(level_event()->target, "recording_overlay");
  EXPECT_EQ(level_event()->payload.size(), 16u);
  manager->cancel_recording();
}

TEST_F(ManagerTest, AMissingDetectorModelFailsTheOpenAndCreatesNoRecorder) {
  // Needs a shell of its own, because the fixture's already points to a folder with the detector
  // model. The folder "nowhere" is never created.
  auto app = platform::FakeShell::create(dir_);
  app->manage<platform::AudioDevices>(devices_);
  app->manage(std::make_shared<ResourceFolder>(ResourceFolder{dir_ / "nowhere"}));
  auto manager = AudioRecordingManager::create(app, nullptr);
  ASSERT_TRUE(manager);
  // The second attempt must fail in the same way as the first, which shows that no half-built
  // recorder was left behind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = (*manager)->try_start_recording("transcribe", VadMode::Off);
    ASSERT_FALSE(started);
    // A search from position 0 that must match at 0 is a prefix test; the rest of the message is
    // left open.
    EXPECT_EQ(started.error().rfind("Failed to create SileroVad: ", 0), 0u) << started.error();
    EXPECT_FALSE((*manager)->stream_open());
  }
  EXPECT_TRUE(devices_->streams().empty());
}

TEST(FormatDuration, PicksTheUnitByMagnitude) {
  using std::chrono::nanoseconds;
  // The largest unit that gives at least 1 is chosen, and trailing zeros of the fraction are
  // dropped: 1'500'000'000 ns gives "1.5s", while 1'234'567 ns keeps all six digits as
  // "1.234567ms". Zero stays in nanoseconds.
  const std::pair<int64_t, const char*> cases[] = {
      {30'000'000'000, "30s"}, {1'500'000'000, "1.5s"}, {20'000'000, "20ms"},
      {1'234'567, "1.234567ms"}, {250'000, "250µs"}, {12, "12ns"}, {0, "0ns"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace murvelle::managers::audio
