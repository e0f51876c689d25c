// Stands in for the program started with --probe-backends. TRANSCRIBE_FAKE_PROBE_INIT
// scripts the child's back-end load without touching the parent's; TRANSCRIBE_FAKE_PROBE_EXIT
// makes it exit with a given code instead.
//
// With `--start ROOT [MODULE_FOLDER]` it is one start of the program as far as the back ends
// go: logging into ROOT/logs, the guarded bring-up on the fake library beside it (probing
// with itself, as the program does), then a speech library model load. It prints the outcome
// and the load's answer and exits 0 when it got through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "backend_probe/probe.hpp"
#include "lib/logging.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "platform/fake/fake_shell.hpp"

namespace {

namespace fs = std::filesystem;
using murvelle::backend_probe::GuardedLoadOutcome;

const char* kind_name(GuardedLoadOutcome::Kind kind) {
  switch (kind) {
    case GuardedLoadOutcome::Kind::DefaultLoaded: return "DefaultLoaded";
    case GuardedLoadOutcome::Kind::CpuOnly: return "CpuOnly";
    case GuardedLoadOutcome::Kind::NotApplied: return "NotApplied";
    case GuardedLoadOutcome::Kind::Unavailable: return "Unavailable";
  }
  return "?";
}

int start(const fs::path& root, std::optional<fs::path> module_folder) {
  using namespace murvelle;
  logging::LoggingConfig config;
  config.log_dir = root / "logs";
  config.console.rules = {logging::ConsoleRule{"", 0}};  // the output is the test's to read
  logging::start_logging(std::move(config));

  auto shell = platform::FakeShell::create(root);
  auto lib = transcription::TranscribeLibrary::open_default();
  if (!lib) {
    std::printf("library: %s\n", lib.error().c_str());
    return 1;
  }
  backend_probe::GuardedInitOptions options;
  if (module_folder) options.module_folders = std::vector<fs::path>{*module_folder};
  auto outcome = transcription::init_compute_backends(*shell, **lib, {}, options);
  std::printf("outcome %s: %s\n", kind_name(outcome.kind), outcome.text.c_str());

  fs::path model = root / "model.gguf";
  std::FILE* file = std::fopen(model.c_str(), "w");
  if (file) std::fclose(file);
  if (auto why = (*lib)->backends_unavailable()) {
    std::printf("load refused: %s\n", why->c_str());
  } else {
    auto handle = transcription::load_library_model_file(*lib, model, transcription::BackendKind::Auto, nullptr);
    std::printf("load %s\n", handle ? "ok" : handle.error().c_str());
  }
  logging::stop_logging();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--start") == 0) {
    return start(argv[2], argc == 4 ? std::optional<fs::path>(argv[3]) : std::nullopt);
  }
  if (argc != 2 || std::strcmp(argv[1], "--probe-backends") != 0) return 64;
  if (const char* code = std::getenv("TRANSCRIBE_FAKE_PROBE_EXIT")) return std::atoi(code);
  if (const char* init = std::getenv("TRANSCRIBE_FAKE_PROBE_INIT")) setenv("TRANSCRIBE_FAKE_INIT", init, 1);
  return murvelle::backend_probe::run_backend_probe();
}
