#pragma once
// Native crashes: a signal handler that writes a small text report (signal, backtrace
// addresses, release, time, and the mapped modules with their load addresses and build ids
// so that the addresses can be symbolicated) with async-signal-safe calls only, then lets
// the signal's default action end the process. The crash-dump monitor turns the files into
// events when reporting is enabled; otherwise they stay in the folder for the user.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
// The private folder (mode 0700) that crash reports are written to and kept in across
// restarts: $XDG_STATE_HOME/murvelle/Crashes, else ~/.local/state/murvelle/Crashes, else
// Crashes in private_dir().
Result<std::filesystem::path> crash_dir();

// Report files end in this suffix; they are written under another name and renamed, so a
// reader never sees half a report.
inline constexpr const char* kReportSuffix = ".crash";

struct CrashHandlerOptions {
  std::filesystem::path folder;
  std::string release;
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on an
// alternate stack (for the calling thread). Calling it again replaces the folder and
// release, and puts the handler in front again as keep_crash_handler_first does.
Result<void> install_crash_handler(const CrashHandlerOptions& options);
// A library may install its own handler for these signals after ours (JavaScriptCore does
// for SIGSEGV and SIGBUS when its first context is made). This puts ours in front again and
// the library's behind it: each signal goes to the library's handler first, and only one it
// hands back (by calling the handler it replaced, or by restoring the default action) is
// reported as a crash. Returns the signals whose handler had been replaced.
std::vector<int> keep_crash_handler_first();
// Puts back the handlers that were there before ours, or a library's that came after
// (tests, and panic capture for SIGABRT).
void uninstall_crash_handler();
void reset_abort_handler();
// What the report of the next crash names as its cause (an uncaught exception's type and
// message); written into the report as one line.
void set_crash_reason(std::string_view text);

// Reports kept in a folder when nothing sends them; older ones are removed first.
inline constexpr size_t kKeptReports = 20;
// Removes all but the newest `keep` reports in `folder`.
void prune_reports(const std::filesystem::path& folder, size_t keep = kKeptReports);

// One mapped ELF image of the crashed process.
struct CrashModule {
  std::string path;
  uint64_t start = 0;  // load address: where the file's first byte is mapped
  uint64_t end = 0;    // end of its last mapping
  std::string build_id;  // GNU build-id note in hex; "" when the image has none
  bool operator==(const CrashModule&) const = default;
};

struct CrashReport {
  int signal = 0;
  std::string release;
  int64_t time = 0;  // seconds since the epoch
  std::string reason;  // "" unless an uncaught exception ended the process
  std::vector<uint64_t> frames;  // innermost first
  std::vector<CrashModule> modules;
};
std::optional<CrashReport> parse_crash_report(std::string_view text);
// The error event sent for a report, with the modules as its "debug_meta" images.
nlohmann::json crash_event(const CrashReport& report);
// The service's debug id of an ELF image: the build id's first 16 bytes as a GUID whose
// first three fields are little-endian (zero-padded when shorter); "" for no build id.
std::string elf_debug_id(std::string_view build_id_hex);

}  // namespace murvelle::telemetry
