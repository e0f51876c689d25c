// Recording start and stop with the real recorder on a private PulseAudio server
// (tests/fixtures/pulse/with_pulse.sh): a missing microphone is reported and the next press
// records; the speaker "spk" is muted once samples arrive and unmuted at the stop, and never
// muted when the stop comes before any sample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "actions/dictation_fakes.hpp"
#include "fixtures/pulse/pulse_env.hpp"
#include "lib/log_capture.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::actions {
namespace {

platform::WindowOptions window(const std::string& label) {
  platform::WindowOptions options;
  options.label = label;
  return options;
}

using namespace std::chrono_literals;
namespace pulse = testing::pulse;

std::string speaker_mute() { return pulse::run("pactl get-sink-mute spk"); }

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DictationOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = pulse::server_dir();
    if (!server_) GTEST_SKIP() << "needs the private sound server of with_pulse.sh";
    fifo_ = std::getenv("MURVELLE_TEST_PULSE_FIFO");
    app_ = platform::FakeShell::create(*server_ / "app");
    ASSERT_TRUE(app_->create_window(window("main")));
    ASSERT_TRUE(app_->create_window(window(kRecordingOverlayLabel)));
    app_->manage<platform::AudioDevices>(platform::make_pulse_audio_devices());
    app_->manage(std::make_shared<managers::audio::ResourceFolder>(
        managers::audio::ResourceFolder{MURVELLE_TEST_BUILD_DIR}));
    ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) { s.mute_while_recording = true; }));
    auto made = managers::audio::AudioRecordingManager::create(app_, nullptr);
    ASSERT_TRUE(made) << made.error();
    manager_ = *made;
    ports_ = std::make_shared<testing::RecordingPorts>(manager_);
    ports_->real_readiness = true;
    action_ = testing::action_with(ports_, false);
  }
  // The transcription task's first step: the recorder stops and the stream closes.
  void finish_as_the_task() {
    auto task = ports_->take_task();
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->audio->stop_recording(task->binding_id, task->stop_value));
  }
  std::vector<platform::EmittedEvent> events(const std::string& name) {
    std::vector<platform::EmittedEvent> out;
    for (auto& e : app_->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }

  testing::LogCapture log_;
  std::optional<std::filesystem::path> server_;
  const char* fifo_ = nullptr;
  std::shared_ptr<platform::FakeShell> app_;
  std::shared_ptr<managers::audio::AudioRecordingManager> manager_;
  std::shared_ptr<testing::RecordingPorts> ports_;
  std::shared_ptr<TranscribeAction> action_;
};

TEST_F(DictationOnPulse, MissingMicrophoneThenMuteOnlyWhileSamplesFlow) {
  ASSERT_NE(fifo_, nullptr);
  // 1. No microphone: the press reports it and leaves nothing recording.
  const char* module = std::getenv("MURVELLE_TEST_PULSE_MIC_MODULE");
  ASSERT_NE(module, nullptr);
  pulse::run(std::string("pactl unload-module ") + module);
  action_->start(app_, "transcribe", "ctrl+space");
  auto errors = events(kRecordingErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.dump(), R"({"error_type":"no_input_device","detail":"No input device found"})");
  EXPECT_FALSE(manager_->is_recording());
  EXPECT_EQ(manager_->state(), managers::audio::RecordingState::idle());
  const auto calls = ports_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "readiness"), 0);
  EXPECT_EQ(calls.back(), "tray:idle");

  // The microphone is back: the next press records.
  pulse::run(std::string("pactl load-module module-pipe-source source_name=mic file=") + fifo_ +
             " format=s16le rate=16000 channels=1 >/dev/null && pactl set-default-source mic");
  action_->start(app_, "transcribe", "ctrl+space");
  ASSERT_TRUE(manager_->is_recording());

  // 2. The stop comes before any sample (nothing is written to the pipe): never muted.
  action_->stop(app_, "transcribe", "ctrl+space");
  finish_as_the_task();
  ports_->join_readiness();
  EXPECT_TRUE(
      log_.contains("[murvelle_lib::actions][DEBUG] Microphone readiness wait ended without receiving samples"));
  EXPECT_EQ(speaker_mute(), "Mute: no");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("Mute applied"), std::string::npos) << line;
  EXPECT_TRUE(events(kRecordingReadyEvent).empty());

  // 3. Samples flow: muted once they arrive, unmuted by the stop.
  action_->start(app_, "transcribe", "ctrl+space");
  ASSERT_TRUE(manager_->is_recording());
  {
    pulse::FifoWriter writer(fifo_, pulse::sox_tone(*server_, 16000, 2.0, 440));
    EXPECT_TRUE(eventually([] { return speaker_mute() == "Mute: yes"; }));
    action_->stop(app_, "transcribe", "ctrl+space");
    EXPECT_EQ(speaker_mute(), "Mute: no");
    finish_as_the_task();
  }
  ports_->join_readiness();
  EXPECT_EQ(speaker_mute(), "Mute: no");
  app_->run_pending();
  const auto ready = events(kRecordingReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].target, std::optional<std::string>(kRecordingOverlayLabel));
  EXPECT_TRUE(ready[0].payload.is_null());
}

}  // namespace
}  // namespace murvelle::actions
