#pragma once
// Native crashes: a signal handler that writes a small report file (signal, backtrace
// addresses, release, time) with async-signal-safe calls only, then lets the signal's
// default action end the process. The crash-dump monitor turns the files into events.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::telemetry {

// The per-user private folder (mode 0700) for the monitor socket and crash reports:
// $XDG_RUNTIME_DIR/murvelle, else $XDG_CACHE_HOME/murvelle, else ~/.cache/murvelle.
// Created when missing; refused when it is a link, or owned by another user.
Result<std::filesystem::path> private_dir();
// Creates `dir` (and parents) and makes sure it is a private folder of this user.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Report files end in this suffix; they are written under another name and renamed, so a
// reader never sees half a report.
inline constexpr const char* kReportSuffix = ".crash";

struct CrashHandlerOptions {
  std::filesystem::path folder;
  std::string release;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// stack (for the calling thread). Calling it again replaces the folder and release.
Result<void> install_crash_handler(const CrashHandlerOptions& options);
// Puts back the handlers that were there before (tests, and panic capture for SIGABRT).
void uninstall_crash_handler();
void reset_abort_handler();

struct CrashReport {
  int signal = 0;
  std::string release;
  int64_t time = 0;  // seconds since the epoch
  std::vector<uint64_t> frames;  // innermost first
};
std::optional<CrashReport> parse_crash_report(std::string_view text);
// The error event sent for a report.
nlohmann::json crash_event(const CrashReport& report);

}  // namespace murvelle::telemetry
