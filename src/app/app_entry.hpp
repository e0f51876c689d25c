#pragma once
// The one symbol of the application library (lib/libmurvelle_app.so) and that of the list jobs'
// library: the executable opens one of them only for a start that runs it, so help, usage
// errors and the back-end probe never map the desktop stack, and a listing maps only the list
// jobs' library.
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
