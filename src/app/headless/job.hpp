#pragma once
// What the headless starts share: the speech library as managed state, the device listing,
// and the job thread that ends the process with the job's exit code.
#include <functional>
#include <memory>
#include <string_view>

#include "app/headless/headless.hpp"
#include "cli/cli.hpp"
#include "managers/model/model_manager.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "platform/shell.hpp"

namespace murvelle::setup {

// The speech library, opened once for the process; absent when it cannot be loaded.
struct SpeechLibrary {
  std::shared_ptr<const transcription::TranscribeLibrary> library;
};

// The speech library (a warning under `log_target` and none when it cannot be loaded) and the
// model manager that asks it which architectures run: what every headless start opens first.
struct SpeechAndModels {
  std::shared_ptr<const transcription::TranscribeLibrary> library;
  std::shared_ptr<managers::model::ModelManager> models;
};
Result<SpeechAndModels> open_speech_and_models(platform::Shell& app, std::string_view log_target);

// The devices the speech library lists, as the job prints them; none without a library.
std::vector<headless::DeviceLine> device_lines(const std::shared_ptr<const transcription::TranscribeLibrary>& library);

struct JobHooks {
  // The job itself: headless::run_headless, or the listings alone.
  int (*run)(const headless::HeadlessServices&, const cli::CliArgs&, const headless::HeadlessOutput&) = nullptr;
  // Called on the job thread; a throw fails the job as a panic.
  std::function<headless::HeadlessServices(platform::Shell& app)> services;
  // Called on the job thread once the job has ended, before the process ends; must not throw.
  std::function<void(platform::Shell& app)> finish;
};

// Starts the job on a thread owned by the shell; the thread ends the process itself.
void start_headless_job(platform::Shell& app, const cli::CliArgs& args, JobHooks hooks);

}  // namespace murvelle::setup
