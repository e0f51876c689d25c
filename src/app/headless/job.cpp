#include "app/headless/job.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "managers/transcription/architecture_query.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::setup {
namespace {

// A stream nobody reads (closed or not connected) swallows output; any other failed write
// stops the job, which then ends with code 1.
void write_stream(std::FILE* stream, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) return;
  if (errno == EBADF || errno == EPIPE) return;
  throw std::runtime_error(fmt::format("failed to write output: {}", std::strerror(errno)));
}

[[noreturn]] void job_thread_main(platform::AppHandle app, cli::CliArgs args, JobHooks hooks) {
  int code = 1;
  try {
    const headless::HeadlessOutput output{
        [](const std::string& s) { write_stream(stdout, s); },
        [](const std::string& s) { write_stream(stderr, s); }};
    code = hooks.run(hooks.services(*app), args, output);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: headless transcription panicked: %s\n", e.what());
    code = 1;
  } catch (...) {
    std::fputs("error: headless transcription panicked: unknown panic\n", stderr);
    code = 1;
  }
  if (hooks.finish) hooks.finish(*app);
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

Result<SpeechAndModels> open_speech_and_models(platform::Shell& app, std::string_view log_target) {
  SpeechAndModels opened;
  auto library = transcription::TranscribeLibrary::open_default();
  if (library)
    opened.library = *library;
  else
    logging::warn(log_target, "Speech library unavailable: {}", library.error());
  managers::model::ModelManagerOptions model_options;
  model_options.runs_architecture = transcription::library_architecture_query(opened.library);
  auto models = managers::model::ModelManager::create(app.shared_from_this(), model_options);
  if (!models) return fail("Failed to initialize model manager: " + models.error());
  opened.models = *models;
  return opened;
}

std::vector<headless::DeviceLine> device_lines(const std::shared_ptr<const transcription::TranscribeLibrary>& library) {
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
}

void start_headless_job(platform::Shell& app, const cli::CliArgs& args, JobHooks hooks) {
  auto job = std::make_shared<HeadlessJob>();
  job->thread = std::thread(job_thread_main, app.shared_from_this(), args, std::move(hooks));
  app.manage(job);
}

}  // namespace murvelle::setup
