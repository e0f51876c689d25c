#include "app/headless/headless_setup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "app/headless/headless.hpp"
#include "lib/logging.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "managers/transcription/model_manager_directory.hpp"
#include "managers/transcription/transcribe_library.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::setup {
namespace {

constexpr std::string_view kTarget = "murvelle_lib";

using transcription::TranscriptionManager;

// The speech library, opened once for the process; absent when it cannot be loaded.
struct SpeechLibrary {
  std::shared_ptr<const transcription::TranscribeLibrary> library;
};

// A stream nobody reads (closed or not connected) swallows output; any other failed write
// stops the job, which then ends with code 1.
void write_stream(std::FILE* stream, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) return;
  if (errno == EBADF || errno == EPIPE) return;
  throw std::runtime_error(fmt::format("failed to write output: {}", std::strerror(errno)));
}

std::optional<std::string> model_backend_name(const TranscriptionManager& manager) {
  auto slot = manager.lock_engine();
  if (!slot.engine) return std::nullopt;
  if (const auto* library = std::get_if<transcription::TranscribeCppEngine>(&slot.engine->model))
    return library->model ? library->model->backend_name() : std::string();
  return std::string("onnx");
}

headless::HeadlessServices services_for(platform::Shell& app,
                                        std::shared_ptr<managers::model::ModelManager> models,
                                        std::shared_ptr<TranscriptionManager> manager,
                                        std::shared_ptr<const transcription::TranscribeLibrary> library) {
  headless::HeadlessServices s;
  s.list_compute_devices = [library] {
    std::vector<headless::DeviceLine> lines;
    if (!library) return lines;
    for (const auto& d : transcription::list_compute_devices(*library)) {
      headless::DeviceLine line;
      if (d.index) line.index = *d.index;
      line.name = d.name;
      line.description = d.description;
      line.kind = d.kind;
      line.memory_total = d.total_memory;
      lines.push_back(std::move(line));
    }
    return lines;
  };
  s.get_available_models = [models] { return models->get_available_models(); };
  s.selected_model = [&app] { return settings::load_settings(app).selected_model; };
  s.load_model = [manager](const std::string& id, std::optional<std::size_t> device) -> Result<void> {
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

[[noreturn]] void headless_thread_main(platform::AppHandle app, cli::CliArgs args) {
  int code = 1;
  try {
    auto models = app->try_state<managers::model::ModelManager>();
    auto manager = app->try_state<TranscriptionManager>();
    if (!models || !manager) throw std::logic_error("headless job started without its managers");
    auto library = app->try_state<SpeechLibrary>();
    const headless::HeadlessOutput output{
        [](const std::string& s) { write_stream(stdout, s); },
        [](const std::string& s) { write_stream(stderr, s); }};
    code = headless::run_headless(services_for(*app, models, manager, library ? library->library : nullptr),
                                  args, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: headless transcription panicked: %s\n", e.what());
    code = 1;
  } catch (...) {
    std::fputs("error: headless transcription panicked: unknown panic\n", stderr);
    code = 1;
  }
  if (auto manager = app->try_state<TranscriptionManager>()) {
    try {
      manager->unload_model();
    } catch (...) {
    }
  }
  // _Exit skips the exit handlers: let a settings write in progress finish (it would leave
  // its temporary file behind) and write the one still waiting.
  settings::flush_settings();
  std::fflush(stdout);
  std::fflush(stderr);
  logging::stop_logging();
  std::_Exit(code);
}

// Owned by the shell; the job ends the process itself, so it is never joined.
struct HeadlessJob {
  std::thread thread;
  ~HeadlessJob() {
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace

Result<void> setup_headless(platform::Shell& app, const cli::CliArgs& args) {
  auto handle = app.shared_from_this();
  auto library = transcription::TranscribeLibrary::open_default();
  if (!library) logging::warn(kTarget, "Speech library unavailable: {}", library.error());
  managers::model::ModelManagerOptions model_options;
  model_options.runs_architecture = transcription::library_architecture_query(library ? *library : nullptr);
  auto models = managers::model::ModelManager::create(handle, model_options);
  if (!models) return fail("Failed to initialize model manager: " + models.error());

  transcription::ManagerOptions options;
  if (library) options.library = *library;
  auto manager = std::make_shared<TranscriptionManager>(
      TranscriptionManager::create(handle, transcription::model_directory(*models), options));

  app.manage(*models);
  app.manage(manager);
  if (library) {
    app.manage(std::make_shared<SpeechLibrary>(SpeechLibrary{*library}));
    transcription::init_compute_backends(app, **library);
  }
  manager->apply_accelerator_settings();

  auto job = std::make_shared<HeadlessJob>();
  job->thread = std::thread(headless_thread_main, handle, args);
  app.manage(job);
  return {};
}

}  // namespace murvelle::setup
