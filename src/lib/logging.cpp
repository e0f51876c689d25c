#include "lib/logging.hpp"
#include "utils/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "utils/text.hpp"

namespace murvelle::logging {

std::atomic<uint8_t> FILE_LOG_LEVEL{4};
std::atomic<bool> WEBVIEW_LOG_ENABLED{false};

namespace {

constexpr std::string_view kServiceTarget = "murvelle_lib";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Console levels: "off" is 0, the record levels their numbers.
std::optional<uint8_t> parse_filter_level(std::string_view name) {
  if (iequals(name, "off")) return uint8_t{0};
  if (auto level = parse_level_name(name)) return file_level_number(*level);
  return std::nullopt;
}

struct Pcre2CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

Result<void> compile_pattern(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, Pcre2CodeFree> compiled(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr));
  if (compiled) return {};
  PCRE2_UCHAR text[256];
  pcre2_get_error_message(code, text, sizeof text);
  return fail(fmt::format("invalid message pattern \"{}\": {} at offset {}", pattern,
                          reinterpret_cast<const char*>(text), offset));
}

uint8_t effective_file_level() {
  const uint8_t value = FILE_LOG_LEVEL.load(std::memory_order_relaxed);
  return value > 5 ? 5 : value;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

std::string_view target_of(const spdlog::details::log_msg& msg) {
  return {msg.logger_name.data(), msg.logger_name.size()};
}

// CR and LF are written as \r and \n so that no message (the web UI can write any) can
// start a line of its own.
void append_escaped(spdlog::memory_buf_t& out, std::string_view text) {
  while (!text.empty()) {
    const size_t stop = text.find_first_of("\r\n");
    out.append(text.substr(0, stop));
    if (stop == std::string_view::npos) break;
    out.append(std::string_view(text[stop] == '\r' ? "\\r" : "\\n"));
    text.remove_prefix(stop + 1);
  }
}

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", UTC. The date part is computed once per
// second; no clock or time-zone call happens here (the record carries its time).
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& out) override {
    using namespace std::chrono;
    const auto second = floor<seconds>(msg.time);
    if (second != cached_second_ || stamp_size_ == 0) {
      const auto day = floor<days>(second);
      const year_month_day date{day};
      const hh_mm_ss time{second - day};
      const auto end = fmt::format_to_n(
          stamp_, sizeof stamp_, "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", int(date.year()),
          unsigned(date.month()), unsigned(date.day()), time.hours().count(),
          time.minutes().count(), time.seconds().count());
      stamp_size_ = std::min(end.size, sizeof stamp_);
      cached_second_ = second;
    }
    out.append(stamp_, stamp_ + stamp_size_);
    out.push_back('[');
    append_escaped(out, target_of(msg));
    out.push_back(']');
    out.push_back('[');
    out.append(level_text(from_spdlog(msg.level)));
    out.append(std::string_view("] "));
    append_escaped(out, std::string_view(msg.payload.data(), msg.payload.size()));
    out.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  std::chrono::sys_seconds cached_second_{};
  char stamp_[48] = {};
  size_t stamp_size_ = 0;
};

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(ConsoleFilter filter, std::FILE* out)
      : base_sink(std::make_unique<LineFormatter>()), filter_(std::move(filter)), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!filter_.allows(target_of(msg), from_spdlog(msg.level))) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  ConsoleFilter filter_;
  std::FILE* out_;
};

using utils::UniqueFd;

// One file that never grows past kMaxLogFileBytes: a write that would pass it deletes the
// file and starts a new one. The size is taken from the open file, so bytes that others
// append count too. A file deleted, renamed away or replaced while we run is noticed (at
// once when deleted, else at the next rotation or within kIdentityCheckInterval) and the
// path is opened again, so records never keep going to a file nobody can find.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::chrono::seconds kIdentityCheckInterval{2};

  explicit FileSink(std::filesystem::path path)
      : base_sink(std::make_unique<LineFormatter>()), path_(std::move(path)) {}

  Result<void> open() {
    std::lock_guard lock(mutex_);
    return open_locked();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (file_level_number(from_spdlog(msg.level)) > effective_file_level()) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_record(std::string_view(line.data(), line.size()), msg.time);
  }
  void flush_() override {}

 private:
  Result<void> open_locked() {
    fd_.reset();
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd && errno == ENOENT) {
      // The folder went away too; make it again as at start.
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      fd.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }
    if (!fd) return fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(std::strerror(errno));
    fd_ = std::move(fd);
    remember(info);
    if (size_ >= kMaxLogFileBytes) return start_new_file();
    return {};
  }

  Result<void> start_new_file() {
    fd_.reset();
    size_ = 0;
    ::unlink(path_.c_str());
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_) return fail(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_.get(), &info) == 0) remember(info);
    return {};
  }

  void remember(const struct stat& info) {
    device_ = info.st_dev;
    inode_ = info.st_ino;
    size_ = static_cast<uint64_t>(info.st_size);
  }

  // False when the open file is gone from the path (deleted, or the path names another file).
  bool still_at_path() const {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
  }

  // Size of the open file, or nullopt when it can no longer be found under its name.
  std::optional<uint64_t> open_file_size() const {
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0 || info.st_nlink == 0) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
  }

  void write_record(std::string_view bytes, std::chrono::system_clock::time_point when) {
    if (fd_) {
      bool reopen = false;
      if (auto size = open_file_size()) {
        size_ = *size;
      } else {
        reopen = true;
      }
      // Record time, not a steady clock: it is at hand, and a clock that jumps back only
      // makes the check come early.
      const bool due = when < last_check_ || when - last_check_ >= kIdentityCheckInterval;
      const bool rotating = size_ > 0 && size_ + bytes.size() > kMaxLogFileBytes;
      if (!reopen && (due || rotating)) {
        last_check_ = when;
        reopen = !still_at_path();
      }
      if (reopen) fd_.reset();
    }
    if (!fd_ && !open_locked()) return;
    if (size_ > 0 && size_ + bytes.size() > kMaxLogFileBytes && !start_new_file()) return;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    size_ += done;
    // The rest of this record is lost; the next record opens the file again.
    if (done < bytes.size()) fd_.reset();
  }

  std::filesystem::path path_;
  UniqueFd fd_;
  uint64_t size_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::chrono::system_clock::time_point last_check_{};
};

// Hands records to the web UI. Not serialised: the callback must be thread-safe. A record
// written from inside the callback on the same thread is not forwarded again.
class WebviewSink final : public spdlog::sinks::sink {
 public:
  explicit WebviewSink(WebviewCallback callback) : callback_(std::move(callback)) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (!WEBVIEW_LOG_ENABLED.load(std::memory_order_relaxed)) return;
    const Level level = from_spdlog(msg.level);
    if (file_level_number(level) > effective_file_level()) return;
    thread_local bool inside = false;
    if (inside) return;
    inside = true;
    try {
      callback_(std::string(msg.payload.data(), msg.payload.size()), level);
    } catch (...) {
      // A failing web view must not take the writer down.
    }
    inside = false;
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  WebviewCallback callback_;
};

// One logger, level trace, whose records carry their target as the logger name.
class TargetLogger final : public spdlog::logger {
 public:
  TargetLogger(std::vector<spdlog::sink_ptr> sinks, Clock clock)
      : logger("murvelle", sinks.begin(), sinks.end()), clock_(std::move(clock)) {
    set_level(spdlog::level::trace);
  }

  void write(Level level, std::string_view target, std::string_view message) {
    const auto time = clock_ ? clock_() : std::chrono::system_clock::now();
    const spdlog::details::log_msg msg(time, spdlog::source_loc{},
                                       spdlog::string_view_t(target.data(), target.size()),
                                       to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    sink_it_(msg);
  }

 private:
  Clock clock_;
};

struct Service {
  std::shared_ptr<TargetLogger> logger;
  ConsoleFilter console;
  bool has_file = false;
  bool has_webview = false;
};

// The running service. A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12
// implements that with a lock bit ThreadSanitizer cannot see, and the lock costs a few
// nanoseconds against a formatted record's hundreds.
class ServiceSlot {
 public:
  std::shared_ptr<const Service> load() const {
    std::lock_guard lock(mutex_);
    return service_;
  }
  std::shared_ptr<const Service> exchange(std::shared_ptr<const Service> next) {
    std::lock_guard lock(mutex_);
    service_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Service> service_;
};

// Never destroyed, so threads that still log during exit find a valid (empty) slot.
ServiceSlot& service_slot() {
  static auto* slot = new ServiceSlot();
  return *slot;
}

// Highest console level of the running service, 0 when none runs: lets a filtered-out
// record return before the service is even loaded.
std::atomic<uint8_t> g_console_max{0};

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

uint8_t file_level_number(Level level) { return static_cast<uint8_t>(level); }

std::optional<Level> parse_level_name(std::string_view name) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (iequals(name, level_text(level))) return level;
  return std::nullopt;
}

Result<ConsoleFilter> ConsoleFilter::parse(std::string_view text) {
  text = utils::trim_unicode(text);
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos)
    return fail(fmt::format("more than one \"/\" in \"{}\"", text));

  ConsoleFilter filter;
  filter.rules.clear();
  std::string_view list = text.substr(0, slash);
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view piece = utils::trim_unicode(list.substr(0, comma));
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_filter_level(piece))
          filter.rules.push_back({"", *level});
        else
          filter.rules.push_back({std::string(piece), 5});
      } else {
        const std::string_view level_name = piece.substr(eq + 1);
        const std::optional<uint8_t> level =
            level_name.empty() ? uint8_t{5} : parse_filter_level(level_name);
        if (!level)
          return fail(fmt::format("invalid level \"{}\" in \"{}\"", level_name, piece));
        filter.rules.push_back({std::string(piece.substr(0, eq)), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }

  // The pattern only has to be valid; it does not filter console records.
  if (slash != std::string_view::npos) {
    if (auto compiled = compile_pattern(text.substr(slash + 1)); !compiled)
      return fail(compiled.error());
  }

  std::stable_sort(filter.rules.begin(), filter.rules.end(),
                   [](const ConsoleRule& a, const ConsoleRule& b) {
                     return a.target.size() < b.target.size();
                   });
  return filter;
}

bool ConsoleFilter::allows(std::string_view target, Level level) const {
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    if (target.substr(0, rule->target.size()) == rule->target)
      return file_level_number(level) <= rule->level;
  }
  return false;
}

uint8_t ConsoleFilter::max_level() const {
  uint8_t highest = 0;
  for (const auto& rule : rules) highest = std::max(highest, rule.level);
  return highest;
}

ConsoleFilter console_filter_from_value(std::optional<std::string_view> value,
                                        std::optional<std::string>* warning) {
  if (!value || !utils::is_valid_utf8(*value)) return {};
  const std::string_view text = utils::trim_unicode(*value);
  if (text.empty()) return {};
  auto parsed = ConsoleFilter::parse(text);
  if (parsed) return std::move(*parsed);
  if (warning)
    *warning = fmt::format(
        "Ignoring the console log filter {}=\"{}\": {}; console logging falls back to the info "
        "level",
        kConsoleFilterEnv, *value, parsed.error());
  return {};
}

ConsoleFilter console_filter_from_env(std::optional<std::string>* warning) {
  const char* value = std::getenv(kConsoleFilterEnv);
  if (!value) return console_filter_from_value(std::nullopt, warning);
  return console_filter_from_value(std::string_view(value), warning);
}

void start_logging(LoggingConfig config) {
  std::vector<spdlog::sink_ptr> sinks;
  std::FILE* out = config.console_stream ? config.console_stream
                   : config.console_to_stderr ? stderr
                                              : stdout;
  sinks.push_back(std::make_shared<ConsoleSink>(config.console, out));

  std::optional<std::string> file_problem;
  if (config.log_dir) {
    std::error_code ec;
    std::filesystem::create_directories(*config.log_dir, ec);
    const auto path = *config.log_dir / kLogFileName;
    if (ec) {
      file_problem = fmt::format(
          "Failed to create the log folder {}: {}; logging goes on without the log file",
          config.log_dir->string(), ec.message());
    } else {
      auto file = std::make_shared<FileSink>(path);
      if (auto opened = file->open())
        sinks.push_back(std::move(file));
      else
        file_problem = fmt::format(
            "Failed to open the log file {}: {}; logging goes on without the log file",
            path.string(), opened.error());
    }
  }
  const bool has_file = config.log_dir && !file_problem;
  const bool has_webview = static_cast<bool>(config.webview);
  if (has_webview) sinks.push_back(std::make_shared<WebviewSink>(std::move(config.webview)));

  auto service = std::make_shared<Service>();
  service->logger = std::make_shared<TargetLogger>(std::move(sinks), std::move(config.clock));
  service->console = config.console;
  service->has_file = has_file;
  service->has_webview = has_webview;
  const uint8_t console_max = config.console.max_level();

  auto previous = service_slot().exchange(std::move(service));
  g_console_max.store(console_max, std::memory_order_relaxed);
  if (previous) previous->logger->flush();

  if (file_problem) log(Level::Warn, kServiceTarget, *file_problem);
  if (config.pending_warning) log(Level::Warn, kServiceTarget, *config.pending_warning);
}

void stop_logging() {
  g_console_max.store(0, std::memory_order_relaxed);
  if (auto previous = service_slot().exchange(nullptr)) previous->logger->flush();
}

bool enabled(Level level, std::string_view target) {
  const uint8_t number = file_level_number(level);
  const uint8_t file_level = effective_file_level();
  if (number > file_level && number > g_console_max.load(std::memory_order_relaxed)) return false;
  const auto service = service_slot().load();
  if (!service) return false;
  if (number <= file_level &&
      (service->has_file ||
       (service->has_webview && WEBVIEW_LOG_ENABLED.load(std::memory_order_relaxed))))
    return true;
  return service->console.allows(target, level);
}

void log(Level level, std::string_view target, std::string_view message) {
  if (enabled(level, target)) detail::write(level, target, message);
}

namespace detail {
void write(Level level, std::string_view target, std::string_view message) {
  if (const auto service = service_slot().load()) service->logger->write(level, target, message);
}
}  // namespace detail

}  // namespace murvelle::logging
