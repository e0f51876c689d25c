// From the stop of a recording to its paste posted to the main thread, with the inference
// left out (the provider request answers at once): the recorder's stop, the WAV file written
// and verified, post-processing without a rewrite, the history row, the post. The microphone
// delivers 10 ms buffers, as a real one does, so the stop waits for the next of them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "actions/transcription_task.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/kv_store.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"

namespace {

using namespace murvelle;
namespace fs = std::filesystem;

class NoModels final : public transcription::ModelDirectory {
 public:
  std::optional<catalog::ModelInfo> get_model_info(const std::string&) const override { return std::nullopt; }
  Result<fs::path> resolve_model_path(const std::string& id) override { return fail("No model " + id); }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

void BM_StopToPastePosted(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("murvelle_task_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  {
    auto app = platform::FakeShell::create(root);
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    platform::FakeDeviceSpec mic;
    mic.id = "desk";
    devices->add_device(mic);
    devices->set_default(platform::AudioDirection::Input, "desk");
    devices->set_idle_buffer("desk", std::vector<std::byte>(320), std::chrono::milliseconds(10));
    app->manage<platform::AudioDevices>(devices);
    // The detector model lies in the build tree, one level above this program.
    app->manage(std::make_shared<managers::audio::ResourceFolder>(
        managers::audio::ResourceFolder{fs::canonical("/proc/self/exe").parent_path().parent_path()}));
    app->manage(std::make_shared<platform::TaskRuntime>());
    (void)settings::update_settings(*app, [](settings::AppSettings& s) {
      s.always_on_microphone = true;
      s.transcription_source = settings::TranscriptionSource::Api;
      settings::LlmConfig cloud;
      cloud.id = "c1";
      cloud.provider_type = settings::LlmProviderType::Groq;
      s.llm_configs = {cloud};
      s.paste_method = settings::PasteMethod::None;
    });
    auto made = managers::audio::AudioRecordingManager::create(app, nullptr);
    auto stored = history::HistoryManager::create(app);
    if (!made || !stored) {
      state.SkipWithError((made ? stored.error() : made.error()).c_str());
      return;
    }
    auto audio = *made;
    app->manage(audio);
    auto history = *stored;
    app->manage(history);
    transcription::ManagerOptions options;
    options.cloud_transcribe = [](auto, auto&, auto&, auto&, auto&, auto&, auto&, auto&) -> Result<std::string> {
      return std::string("hello world");
    };
    auto manager = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::create(app, std::make_shared<NoModels>(), options));
    app->manage(manager);

    for (auto _ : state) {
      auto started = audio->try_start_recording("transcribe", audio_toolkit::VadMode::Off);
      if (!started || started->ready.recv_for(std::chrono::seconds(5)).status != audio_toolkit::RecvStatus::Value) {
        state.SkipWithError("the recording did not start");
        break;
      }
      actions::TranscriptionInputs in;
      in.app = app;
      in.binding_id = "transcribe";
      in.audio = audio;
      in.transcription = manager;
      in.history = history;
      in.stop_value = audio->cancel_generation();
      // The clock stops when the paste is queued; the task may still be finishing its row.
      const auto began = std::chrono::steady_clock::now();
      std::thread task([&, in = std::move(in)]() mutable {
        actions::run_transcription_task(std::move(in), actions::CompletionGuard(nullptr));
      });
      while (app->pending_tasks() == 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) {
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      task.join();
      if (app->pending_tasks() == 0) state.SkipWithError("no paste was posted");
      app->run_pending();
    }
    app->try_state<platform::TaskRuntime>()->shutdown();
    manager->shutdown();
  }
  platform::close_stores_under(root);
  fs::remove_all(root);
}
BENCHMARK(BM_StopToPastePosted)->Unit(benchmark::kMillisecond)->Iterations(30)->UseManualTime();

}  // namespace
