#pragma once
// The one symbol of the application library (lib/libmurvelle_app.so) and that of the list jobs'
// library: the executable opens one of them only for a start that runs it, so help, usage
// errors and the back-end probe never map the desktop stack, and a listing maps only the list
// jobs' library.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "cli/cli.hpp"

inline constexpr const char* kAppLibrary = "libmurvelle_app.so";
inline constexpr const char* kAppEntry = "murvelle_app_run";
// The list jobs' library (lib/libmurvelle_list_jobs.so), opened instead for a start that only
// lists devices or models: it holds the model registry and nothing of the desktop, the
// engines or the network.
inline constexpr const char* kListJobsLibrary = "libmurvelle_list_jobs.so";
inline constexpr const char* kListJobsEntry = "murvelle_list_jobs_run";

// Each takes the parsed command line (moved from) and never returns.
extern "C" {
using MurvelleAppRun = void (*)(murvelle::cli::CliArgs* args);
[[noreturn]] void murvelle_app_run(murvelle::cli::CliArgs* args);
[[noreturn]] void murvelle_list_jobs_run(murvelle::cli::CliArgs* args);
}

namespace murvelle {
// The body of an entry: runs `start` (which ends the process itself) and, should it throw,
// says so and ends with code 101. Nothing may unwind into the executable, which was built
// apart from the library.
template <class Start>
[[noreturn]] void run_library_entry(Start&& start, cli::CliArgs* args) {
  try {
    std::forward<Start>(start)(std::move(*args));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error during start-up: %s\n", e.what());
  } catch (...) {
    std::fputs("fatal error during start-up\n", stderr);
  }
  std::fflush(stderr);
  std::_Exit(101);
}
}  // namespace murvelle
