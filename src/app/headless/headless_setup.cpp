/*
 * Prepares a start without a window and launches its command-line job. setup_headless opens the
 * speech library and the models, builds the transcription manager on them and registers them as
 * shell state. It then hands over three functions: the job itself, job_services, which finds those
 * managers again and wraps them as callbacks, and unload_model for the clean-up. Registration
 * therefore has to come before the job starts.
 */
#include "app/headless/headless_setup.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "app/headless/headless.hpp"
#include "app/headless/job.hpp"
#include "lib/logging.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::setup {
namespace {

constexpr std::string_view kTarget = "murvelle_lib";

using transcription::TranscriptionManager;

// No engine gives nullopt, a library engine without a model gives an empty string, and any other
// engine kind is reported as `onnx`.
std::optional<std::string> model_backend_name(const TranscriptionManager& manager) {
  auto slot = manager.lock_engine();
  if (!slot.engine) return std::nullopt;
  if (const auto* library = std::get_if<transcription::TranscribeCppEngine>(&slot.engine->model))
    return library->model ? library->model->backend_name() : std::string();
  return std::string("onnx");
}

// The callbacks share ownership of the managers but hold `app` by reference, so the shell must
// outlive the returned services.
headless::HeadlessServices services_for(platform::Shell& app,
                                        std::shared_ptr<managers::model::ModelManager> models,
                                        std::shared_ptr<TranscriptionManager> manager,
                                        std::shared_ptr<const transcription::TranscribeLibrary> library) {
  headless::HeadlessServices s;
  s.list_compute_devices = [library] { return device_lines(library); };
  s.get_available_models = [models] { return models->get_available_models(); };
  s.selected_model = [&app] { return settings::load_settings_without_keys(app).selected_model; };
  s.load_model = [manager](const std::string& id, std::optional<std::size_t> device) -> Result<void> {
    // Checked before narrowing: index 4294967296 would otherwise wrap to 0 and silently select the
    // first device.
    if (device && *device > std::numeric_limits<uint32_t>::max())
      return fail(fmt::format("No compute device with index {} (see --list-devices)", *device));
    std::optional<uint32_t> index;
    if (device) index = static_cast<uint32_t>(*device);
    return manager->load_model(id, index);
  };
  s.is_model_loaded = [manager] { return manager->is_model_loaded(); };
  s.transcribe = [manager](std::vector<float> samples) { return manager->transcribe(std::move(samples)); };
  s.model_backend_name = [manager] { return model_backend_name(*manager); };
  return s;
}

// Missing managers mean a wrong set-up order, hence the exception. A missing library is allowed
// and passed on as null.
headless::HeadlessServices job_services(platform::Shell& app) {
  auto models = app.try_state<managers::model::ModelManager>();
  auto manager = app.try_state<TranscriptionManager>();
  if (!models || !manager) throw std::logic_error("headless job started without its managers");
  auto library = app.try_state<SpeechLibrary>();
  return services_for(app, models, manager, library ? library->library : nullptr);
}

// Does nothing without a manager, and swallows whatever the unload throws so that the caller can
// go on.
void unload_model(platform::Shell& app) {
  if (auto manager = app.try_state<TranscriptionManager>()) {
    try {
      manager->unload_model();
    } catch (...) {
    }
  }
}

}  // namespace

Result<void> setup_headless(platform::Shell& app, const cli::CliArgs& args) {
  auto handle = app.shared_from_this();
  auto opened = open_speech_and_models(app, kTarget);
  if (!opened) return fail(opened.error());
  const auto& library = opened->library;
  const auto& models = opened->models;

  transcription::ManagerOptions options;
  // A null library does not end the start; the option then keeps its default.
  if (library) options.library = library;
  auto manager = std::make_shared<TranscriptionManager>(
      TranscriptionManager::create(handle, transcription::model_directory(models), options));

  app.manage(models);
  app.manage(manager);
  if (library) {
    app.manage(std::make_shared<SpeechLibrary>(SpeechLibrary{library}));
    transcription::init_compute_backends(app, *library);
  }
  // Comes after the backends are initialized, the same order as in the desktop start.
  manager->apply_accelerator_settings();

  start_headless_job(app, args, {headless::run_headless, job_services, unload_model});
  return {};
}

}  // namespace murvelle::setup
