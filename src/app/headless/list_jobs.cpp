// The list jobs' library (lib/libmurvelle_list_jobs.so): `--list-devices` and `--list-models`
// without a file to transcribe. The entry opens it instead of the application library, so a
// listing maps the model registry, the speech library's loader and the log, and nothing of
// the desktop, the engines, the network or the codecs. The start takes the application's
// headless steps in the same order, less the transcription manager, which a listing never
// uses.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/app_entry.hpp"
#include "app/headless/headless_shell.hpp"
#include "app/headless/job.hpp"
#include "app/telemetry_start.hpp"
#include "app_context/identity.hpp"
#include "lib/app_dirs.hpp"
#include "lib/logging.hpp"
#include "lib/portable.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/accelerator_preferences.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::list_jobs {
namespace {

constexpr std::string_view kTarget = "murvelle_lib";

headless::HeadlessServices list_services(platform::Shell& app) {
  auto models = app.try_state<managers::model::ModelManager>();
  if (!models) throw std::logic_error("headless job started without its managers");
  auto library = app.try_state<setup::SpeechLibrary>();
  headless::HeadlessServices s;
  s.list_compute_devices = [library = library ? library->library : nullptr] { return setup::device_lines(library); };
  s.get_available_models = [models] { return models->get_available_models(); };
  return s;
}

// The entry sends a start with a file to transcribe to the application library.
int run_list_job(const headless::HeadlessServices& services, const cli::CliArgs& args,
                 const headless::HeadlessOutput& output) {
  return headless::run_listings(services, args, output).value_or(1);
}

Result<void> setup_list_jobs(platform::Shell& app, const cli::CliArgs& args) {
  auto opened = setup::open_speech_and_models(app, kTarget);
  if (!opened) return fail(opened.error());
  const auto& library = opened->library;

  app.manage(opened->models);
  if (library) {
    app.manage(std::make_shared<setup::SpeechLibrary>(setup::SpeechLibrary{library}));
    transcription::init_compute_backends(app, *library);
  }
  transcription::apply_accelerator_preferences(settings::load_settings_without_keys(app));

  setup::start_headless_job(app, args, {run_list_job, list_services, {}});
  return {};
}

[[noreturn]] void run(cli::CliArgs args) {
  // A headless start is never a full one.
  startup::StartedTelemetry telemetry_started = startup::start_telemetry(false);

  portable::init_portable_mode();

  std::optional<std::string> filter_warning;
  logging::ConsoleFilter console = logging::console_filter_from_env(&filter_warning);

  auto shell = startup::make_headless_shell(app_context::kIdentifier, app_context::kProductName);
  // A listing only looks: it leaves the settings file as it found it.
  settings::read_settings_only(*shell);

  logging::LoggingConfig log_config;
  log_config.console = std::move(console);
  log_config.console_to_stderr = true;
  if (auto dir = app_dirs::log_dir(*shell)) log_config.log_dir = *dir;
  log_config.pending_warning = std::move(filter_warning);
  logging::start_logging(std::move(log_config));

  shell->set_setup_hook([args](platform::Shell& app) { return setup_list_jobs(app, args); });
  // The job ends the process; the loop returns only when the set-up failed.
  const int code = shell->run();
  settings::flush_settings();
  logging::stop_logging();
  if (telemetry_started.client) telemetry_started.client->close();
  std::exit(code);
}

}  // namespace
}  // namespace murvelle::list_jobs

extern "C" __attribute__((visibility("default"))) void murvelle_list_jobs_run(murvelle::cli::CliArgs* args) {
  murvelle::run_library_entry(murvelle::list_jobs::run, args);
}
