// The readiness wait of a recording against a real microphone manager on the scripted device
// layer: "recording-ready" to the overlay window only, the start sound and the mute follow the
// first samples, and none of them happens for a recording that is no longer current.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/action_map.hpp"
#include "actions/recording_readiness.hpp"
#include "lib/log_capture.hpp"
#include "managers/audio/manager_fixture.hpp"
#include "managers/audio/mic_level.hpp"

namespace murvelle::actions {
namespace {

platform::WindowOptions window(const std::string& label) {
  platform::WindowOptions options;
  options.label = label;
  return options;
}

using audio_toolkit::VadMode;
constexpr int16_t kQuietSample = 3000;

class ReadinessTest : public testing::AudioAppTest {
 protected:
  void SetUp() override {
    AudioAppTest::SetUp();
    platform::FakeDeviceSpec speakers;
    speakers.id = "spk";
    speakers.direction = platform::AudioDirection::Output;
    devices_->add_device(speakers);
    devices_->set_default(platform::AudioDirection::Output, "spk");
    ASSERT_TRUE(app_->create_window(window("main")));
    ASSERT_TRUE(app_->create_window(window(kRecordingOverlayLabel)));
    manager_ = make_manager();
  }
  void TearDown() override { managers::audio::overlay_enabled.store(true); }
  std::vector<platform::EmittedEvent> events_named(const std::string& name) {
    std::vector<platform::EmittedEvent> out;
    for (auto& e : app_->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }
  std::vector<platform::EmittedEvent> ready_events() { return events_named(kRecordingReadyEvent); }

  std::shared_ptr<managers::audio::AudioRecordingManager> manager_;
  testing::LogCapture log_;
};

TEST_F(ReadinessTest, TheFirstSamplesBringReadySoundAndMuteWhileTheRecordingIsCurrent) {
  struct Case {
    const char* what;
    bool overlay;
    bool feedback;
    bool mute;
    // What happens to the recording before the wait sees anything.
    enum { Current, Stale, Stopped } fate;
    bool ready_event, sound, muted;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"all on", true, true, true, Case::Current, true, true, true,
       "Microphone is receiving samples; recording is ready"},
      {"no overlay", false, true, true, Case::Current, false, true, true,
       "Microphone is receiving samples; recording is ready"},
      {"mute without sounds", true, false, true, Case::Current, true, false, true,
       "Microphone is receiving samples; recording is ready"},
      {"nothing asked", true, false, false, Case::Current, true, false, false,
       "Microphone is receiving samples; recording is ready"},
      {"stopped before samples", true, true, true, Case::Stopped, false, false, false,
       "Microphone readiness wait ended without receiving samples"},
      {"stale when ready", true, true, true, Case::Stale, false, false, false,
       "Microphone became ready for an inactive recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    change_settings([&](settings::AppSettings& s) {
      s.audio_feedback = c.feedback;
      s.mute_while_recording = c.mute;
    });
    managers::audio::overlay_enabled.store(c.overlay);
    const size_t events_before = ready_events().size();
    const size_t shows_before = events_named("show-overlay").size();
    const size_t sounds_before = devices_->playbacks().size();
    if (c.fate == Case::Stopped) devices_->stall("desk", true);

    auto started = manager_->try_start_recording("transcribe", VadMode::Off);
    ASSERT_TRUE(started) << started.error();
    if (c.fate == Case::Stale) manager_->advance_recording_generation();
    if (c.fate == Case::Stopped) {
      ASSERT_TRUE(manager_->stop_recording("transcribe", manager_->cancel_generation()));
    }

    // The overlay says "recording" with the first samples, not at the press.
    EXPECT_EQ(events_named("show-overlay").size(), shows_before);
    wait_for_microphone_ready({std::move(started->ready), started->generation, app_, manager_,
                               c.overlay ? std::optional<std::string>("recording") : std::nullopt});
    app_->run_pending();
    EXPECT_TRUE(log_.contains(std::string("[murvelle_lib::actions][DEBUG] ") + c.line));

    const auto events = ready_events();
    ASSERT_EQ(events.size(), events_before + (c.ready_event ? 1 : 0));
    const auto shows = events_named("show-overlay");
    ASSERT_EQ(shows.size(), shows_before + (c.ready_event ? 1 : 0));
    if (c.ready_event) {
      EXPECT_EQ(events.back().target, std::optional<std::string>(kRecordingOverlayLabel));
      EXPECT_TRUE(events.back().payload.is_null());
      EXPECT_EQ(shows.back().payload, "recording");
    }
    EXPECT_EQ(devices_->playbacks().size(), sounds_before + (c.sound ? 1 : 0));
    EXPECT_EQ(devices_->muted(), c.muted);

    if (c.fate != Case::Stopped) {
      manager_->advance_recording_generation();
      manager_->remove_mute();
      ASSERT_TRUE(manager_->stop_recording("transcribe", manager_->cancel_generation()));
    }
    devices_->stall("desk", false);
    EXPECT_FALSE(devices_->muted());
  }
}

// A stop racing the readiness wait: whichever order the two take, the output is never left
// muted once the stop has lifted the mute.
TEST_F(ReadinessTest, AStopRacingTheMuteNeverLeavesTheOutputMuted) {
  change_settings([](settings::AppSettings& s) {
    s.mute_while_recording = true;
    s.always_on_microphone = true;  // keeps the stream (and its mute) open across the stops
  });
  managers::audio::overlay_enabled.store(false);
  // 2 ms buffers: the window the stops must spread over, and each stop's wait for the next
  // buffer, stay short even on a loaded machine.
  std::vector<std::byte> quiet_tone(32 * sizeof(int16_t));
  for (size_t i = 0; i < quiet_tone.size(); i += 2) std::memcpy(&quiet_tone[i], &kQuietSample, 2);
  devices_->set_idle_buffer("desk", std::move(quiet_tone), std::chrono::milliseconds(2));
  manager_ = make_manager();
  for (int round = 0; round < 200; ++round) {
    auto started = manager_->try_start_recording("transcribe", VadMode::Off);
    ASSERT_TRUE(started) << started.error();
    std::thread wait([inputs = ReadinessInputs{std::move(started->ready), started->generation, app_, manager_, std::nullopt}]() mutable {
      wait_for_microphone_ready(std::move(inputs));
    });
    // Stops spread over the first samples' arrival; a timed spin, since yields on a loaded
    // machine can each cost a whole time slice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 15);
    while (std::chrono::steady_clock::now() < until) {
    }
    // The stop's own order: the generation first, then the mute lifted.
    manager_->advance_recording_generation();
    manager_->remove_mute();
    ASSERT_TRUE(manager_->stop_recording("transcribe", manager_->cancel_generation()));
    wait.join();
    ASSERT_FALSE(devices_->muted()) << "round " << round;
  }
}

// The threads of this process whose name is `name`.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A wait whose microphone never delivers must not hold the shut-down, nor outlive it.
TEST_F(ReadinessTest, AShutDownEndsAPendingWaitAndJoinsItsThread) {
  struct Case {
    const char* what;
    bool through_dictation;  // shut_down_dictation, or the runner's destructor
  };
  for (const Case c : {Case{"shut_down_dictation", true}, Case{"runner destroyed", false}}) {
    SCOPED_TRACE(c.what);
    const size_t before = threads_named("readiness");
    const auto count_ended = [&] {
      const auto lines = log_.lines();
      return std::count(lines.begin(), lines.end(),
                        "[murvelle_lib::actions][DEBUG] Microphone readiness wait ended without receiving samples");
    };
    const auto ended_before = count_ended();
    std::shared_ptr<ReadinessRunner> runner =
        c.through_dictation ? readiness_runner(*app_) : std::make_shared<ReadinessRunner>();
    devices_->stall("desk", true);
    auto started = manager_->try_start_recording("transcribe", VadMode::Off);
    ASSERT_TRUE(started) << started.error();
    start_readiness_thread(*runner, {std::move(started->ready), started->generation, app_, manager_, std::nullopt});
    ASSERT_GT(threads_named("readiness"), before);

    if (c.through_dictation) {
      shut_down_dictation(*app_);
      EXPECT_FALSE(runner->run([](std::stop_token) {})) << "a shut-down runner takes no more work";
    }
    runner.reset();
    EXPECT_EQ(threads_named("readiness"), before);
    EXPECT_EQ(count_ended(), ended_before + 1) << "the wait saw the stop";
    EXPECT_TRUE(ready_events().empty());

    ASSERT_TRUE(manager_->stop_recording("transcribe", manager_->cancel_generation()));
    devices_->stall("desk", false);
  }
}

TEST_F(ReadinessTest, ThePreloadPreparesTheRecorderOnceAndFailuresAreOnlyLogged) {
  preload_vad(manager_);
  preload_vad(manager_);
  EXPECT_TRUE(manager_->ensure_vad());
  EXPECT_FALSE(log_.contains("[murvelle_lib::actions][DEBUG] VAD pre-load failed: ")) << "no failure";

  // Without the detector's model the pre-load only logs; the start then reports the failure.
  auto app = platform::FakeShell::create(dir_ / "other");
  app->manage<platform::AudioDevices>(devices_);
  app->manage(std::make_shared<managers::audio::ResourceFolder>(
      managers::audio::ResourceFolder{dir_ / "no-resources"}));
  auto bare = managers::audio::AudioRecordingManager::create(app, nullptr);
  ASSERT_TRUE(bare) << bare.error();
  preload_vad(*bare);
  bool logged = false;
  for (const auto& line : log_.lines())
    logged |= line.rfind("[murvelle_lib::actions][DEBUG] VAD pre-load failed: ", 0) == 0;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace murvelle::actions
