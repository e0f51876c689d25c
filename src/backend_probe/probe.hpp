#pragma once
// Bringing up the speech library's compute back ends safely. Loading the GPU back ends can
// crash inside a graphics driver, so a throw-away child process (this program started with
// --probe-backends) tries first; the verdict is kept in marker files in the per-user state
// folder, and a failed probe sends this and later starts down a CPU-only path for a week.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "transcribe_library/transcribe_library.hpp"
#include "utils/result.hpp"

namespace murvelle::backend_probe {

// The child's body. Exit code: 0 back ends loaded with at least one device, 2 no device,
// 3 init failed (or the library could not be loaded).
int run_backend_probe();

inline constexpr const char* kBackendLoadingMarker = "backend-loading";
inline constexpr const char* kCpuOnlyMarker = "backends-cpu-only";
inline constexpr const char* kStagingFolder = "backends-cpu";
inline constexpr std::chrono::seconds kCpuOnlyRetryAge{604'800};
// Back-end modules are shared objects on this platform.
inline constexpr std::string_view kModuleSuffix = ".so";

struct GuardedLoadOutcome {
  // Unavailable: the default load was judged unsafe (the probe crashed or hung, or an
  // earlier start died in it) and no CPU module could be loaded instead, so no back end was
  // loaded. Repeating the default load here would take the process down with it.
  enum class Kind { DefaultLoaded, CpuOnly, NotApplied, Unavailable };
  Kind kind = Kind::NotApplied;
  std::string text;  // CpuOnly: the reason; NotApplied: the message; Unavailable: why
  bool operator==(const GuardedLoadOutcome&) const = default;
};

struct ProbeOptions {
  std::filesystem::path executable;  // empty: the running executable
  std::chrono::milliseconds poll_interval{25};
  std::chrono::milliseconds time_limit{20'000};
};

struct GuardedInitOptions {
  ProbeOptions probe;
  // Folders searched for CPU modules; nullopt: module_candidate_folders().
  std::optional<std::vector<std::filesystem::path>> module_folders;
};

// Runs the child and waits for it. Failure texts: "the backend probe registered no compute
// device" (2), "the backend probe failed to initialise ggml" (3), "the backend probe crashed
// (exit code {:#x}) after {} ms" (any other code; a child killed by signal N counts as
// 128 + N), "the backend probe hung for more than {} s", "current_exe: {}", "spawning the
// backend probe failed: {}", "waiting for the backend probe failed: {}".
Result<void> run_probe(const ProbeOptions& options = {});

// "{} s", "{} min", "{} h" or "{} days" by the largest unit that fits (integer division).
std::string age_text(uint64_t seconds);

// Writes an empty file; a failure is only logged.
void write_marker(const std::filesystem::path& path);

// A regular file directly in its folder named ggml-cpu-*<suffix>, or ggml-base with the
// suffix somewhere after "ggml-". Byte-exact and case-sensitive.
bool is_cpu_module(const std::filesystem::directory_entry& entry);
// The CPU back-end modules in the folder (no recursion), sorted by path; empty when the
// folder cannot be read.
std::vector<std::filesystem::path> list_cpu_modules(const std::filesystem::path& folder);
// The executable's folder, its ../lib/Tovik and ../lib, then the absolute LD_LIBRARY_PATH
// entries. Never the current directory.
std::vector<std::filesystem::path> module_candidate_folders();

// Loads the back ends from `folder` only.
Result<void> init_backends_from(const transcription::TranscribeLibrary& lib, const std::filesystem::path& folder);

// The default load, reported as NotApplied with `message` (and the failure when it fails).
GuardedLoadOutcome fallback_default_load(const transcription::TranscribeLibrary& lib, std::string message);

// The whole guarded procedure. `state_dir` is the per-user state folder (or why there is
// none). Never fails. A start that takes the CPU-only path never runs the default load in
// this process: without loadable CPU modules it ends Unavailable. Without a usable state
// folder the probe still runs first: after a failed probe the start ends Unavailable, after a
// passed one it makes the default load (NotApplied, with why there is no folder).
GuardedLoadOutcome guarded_init_backends(const transcription::TranscribeLibrary& lib,
                                         const Result<std::filesystem::path>& state_dir,
                                         const GuardedInitOptions& options = {});

}  // namespace murvelle::backend_probe
