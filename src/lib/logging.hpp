#pragma once
// The process-wide logging service. Records carry a level and a target (the module path
// of the writer) and go to three sinks that filter on their own: the console (by the
// directives of MURVELLE_LOG), the log file and the web view (both by FILE_LOG_LEVEL; the
// web view also by WEBVIEW_LOG_ENABLED). Records written before start_logging are dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/result.hpp"

namespace murvelle::logging {

// Numbers as used by FILE_LOG_LEVEL: most severe first.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_text(Level level);
// The FILE_LOG_LEVEL number of a level (error 1 ... trace 5).
uint8_t file_level_number(Level level);
// "error" ... "trace", letter case ignored. "off" is not a record level.
std::optional<Level> parse_level_name(std::string_view name);

// A record reaches the file and web-view sinks when its level number is at most this
// value; above 5 counts as 5, 0 lets nothing through. Written by the set-up hook and the
// log-level command; read without locks by the sinks.
extern std::atomic<uint8_t> FILE_LOG_LEVEL;
// The web-view sink forwards records only while this is true.
extern std::atomic<bool> WEBVIEW_LOG_ENABLED;

inline constexpr const char* kConsoleFilterEnv = "MURVELLE_LOG";
inline constexpr const char* kLogFileName = "murvelle.log";
inline constexpr uint64_t kMaxLogFileBytes = 500'000;

// One console rule: records whose target begins with `target` (plain bytes; empty matches
// all) are shown up to `level` (0 = off ... 5 = trace).
struct ConsoleRule {
  std::string target;
  uint8_t level = 3;
  bool operator==(const ConsoleRule&) const = default;
};

struct ConsoleFilter {
  // Ascending by target length; the longest matching prefix decides (the last of equal
  // length wins). Default: info for every target.
  std::vector<ConsoleRule> rules{ConsoleRule{"", 3}};

  // Parses "directive,directive/pattern". Errors name the first fault.
  static Result<ConsoleFilter> parse(std::string_view text);
  bool allows(std::string_view target, Level level) const;
  // Highest level number any rule lets through.
  uint8_t max_level() const;
};

// The console filter for a variable's value (nullopt: unset). Unset, invalid UTF-8 or blank
// gives info silently; a value that does not parse gives info and sets `warning`.
ConsoleFilter console_filter_from_value(std::optional<std::string_view> value,
                                        std::optional<std::string>* warning);
// The same for the value of MURVELLE_LOG.
ConsoleFilter console_filter_from_env(std::optional<std::string>* warning);

using Clock = std::function<std::chrono::system_clock::time_point()>;
using WebviewCallback = std::function<void(const std::string& message, Level level)>;

struct LoggingConfig {
  ConsoleFilter console;
  bool console_to_stderr = false;
  // No folder: no file sink.
  std::optional<std::filesystem::path> log_dir;
  // Called for each record the web view should get, from the logging thread; must be
  // thread-safe. Empty: no web-view sink.
  WebviewCallback webview;
  // Logged (warn, target murvelle_lib) once the service runs.
  std::optional<std::string> pending_warning;
  // Test seams: the time source and a console stream other than stdout/stderr.
  Clock clock;
  std::FILE* console_stream = nullptr;
};

// Installs the sinks; a second call replaces them.
void start_logging(LoggingConfig config);
// Flushes and removes the sinks; later records are dropped until the next start.
void stop_logging();

// True when some sink would take a record of this level and target.
bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);

namespace detail {
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void format_and_write(Level level, std::string_view target, fmt::format_string<A...> format,
                      A&&... args) {
  if (!enabled(level, target)) return;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<A>(args)...);
  write(level, target, std::string_view(text.data(), text.size()));
}
}  // namespace detail

template <class... A>
void error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::format_and_write(Level::Error, target, format, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::format_and_write(Level::Warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::format_and_write(Level::Info, target, format, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::format_and_write(Level::Debug, target, format, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  detail::format_and_write(Level::Trace, target, format, std::forward<A>(args)...);
}

}  // namespace murvelle::logging
