// The dictation's recording start from the press to the recorder's acceptance, with the
// microphone stream already open (always-on) and with the stream opened by the start (on
// demand), on the scripted device layer: what the action itself adds to the road.
#include <cstring>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "actions/transcribe_action.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;

// Everything but the microphone manager does nothing.
class QuietPorts final : public actions::DictationPorts {
 public:
  explicit QuietPorts(std::shared_ptr<managers::audio::AudioRecordingManager> audio) : audio_(std::move(audio)) {}
  std::shared_ptr<managers::audio::AudioRecordingManager> audio() override { return audio_; }
  void initiate_model_load() override {}
  void start_stream() override {}
  void abort_stream() override {}
  bool live_preview_streaming() override { return false; }
  std::optional<bool> model_supports_streaming(const std::string&) override { return std::nullopt; }
  void set_tray(clipboard::TrayState) override {}
  void show_overlay_state(const std::string&) override {}
  void hide_overlay() override {}
  void register_cancel_shortcut() override {}
  void unregister_cancel_shortcut() override {}
  void start_vad_preload() override {}
  void start_readiness(actions::ReadinessInputs) override {}
  void spawn_live_session(live_transcription::LiveStartRequest) override {}
  std::unique_ptr<live_transcription::ActiveLiveSession> take_live_session() override { return nullptr; }
  void play_sound_detached(std::filesystem::path) override {}
  void spawn_transcription_task(actions::TranscriptionInputs) override {}

 private:
  std::shared_ptr<managers::audio::AudioRecordingManager> audio_;
};

void BM_RecordingStart(benchmark::State& state) {
  const bool always_on = state.range(0) == 1;
  const auto dir = std::filesystem::temp_directory_path() / "murvelle_recording_start_bench";
  std::filesystem::remove_all(dir);
  auto app = platform::FakeShell::create(dir);
  auto devices = std::make_shared<platform::FakeAudioDevices>();
  platform::FakeDeviceSpec mic;
  mic.id = "desk";
  devices->add_device(mic);
  devices->set_default(platform::AudioDirection::Input, "desk");
  std::vector<std::byte> buffer(320);
  devices->set_idle_buffer("desk", buffer, std::chrono::milliseconds(10));
  app->manage<platform::AudioDevices>(devices);
  app->manage(std::make_shared<managers::audio::ResourceFolder>(
      managers::audio::ResourceFolder{MURVELLE_BENCH_BUILD_DIR}));
  (void)settings::update_settings(*app, [&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
  auto manager = managers::audio::AudioRecordingManager::create(app, nullptr);
  if (!manager) return state.SkipWithError(manager.error().c_str());
  auto ports = std::make_shared<QuietPorts>(*manager);
  actions::TranscribeAction action(false, [ports](const platform::AppHandle&) { return ports; });
  for (auto _ : state) {
    action.start(app, "transcribe", "ctrl+space");
    state.PauseTiming();
    if (!(*manager)->is_recording()) return state.SkipWithError("the start did not record");
    (void)(*manager)->stop_recording("transcribe", (*manager)->cancel_generation());
    state.ResumeTiming();
  }
  state.SetLabel(always_on ? "stream open" : "stream opened by the start");
}
// Each stop between the timed starts waits for the next 10 ms buffer, untimed: a fixed count
// keeps the run short, where an open count would repeat a microsecond start for minutes.
BENCHMARK(BM_RecordingStart)->Arg(1)->Arg(0)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace
