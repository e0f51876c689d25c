#include "telemetry/crash_handler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace murvelle::telemetry {
namespace {

namespace fs = std::filesystem;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;

// Everything the handler touches is prepared at install time: it may not allocate.
struct HandlerState {
  char folder[512] = {};
  char release[128] = {};
  void* frames[kMaxFrames] = {};
  struct sigaction previous[sizeof kSignals / sizeof kSignals[0]] = {};
  bool installed = false;
};
HandlerState g_state;
alignas(16) char g_alt_stack[64 * 1024];
std::mutex g_install_mutex;

struct Writer {
  char buf[4096];
  size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  void put_uint(uint64_t v, unsigned base) {
    char tmp[24];
    int n = 0;
    do {
      unsigned d = static_cast<unsigned>(v % base);
      tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      v /= base;
    } while (v && n < 24);
    while (n && len < sizeof buf) buf[len++] = tmp[--n];
  }
};

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void on_crash(int sig, siginfo_t*, void*) {
  int saved_errno = errno;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  int count = backtrace(g_state.frames, kMaxFrames);

  Writer name;
  name.put(g_state.folder);
  name.put("/crash-");
  name.put_uint(static_cast<uint64_t>(now.tv_sec), 10);
  name.put("-");
  name.put_uint(static_cast<uint64_t>(getpid()), 10);
  Writer temp = name;
  temp.put(".tmp");
  name.put(kReportSuffix);
  if (temp.len < sizeof temp.buf && name.len < sizeof name.buf) {
    temp.buf[temp.len] = '\0';
    name.buf[name.len] = '\0';
    int fd = open(temp.buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Writer w;
      w.put("murvelle-crash 1\nsignal ");
      w.put_uint(static_cast<uint64_t>(sig), 10);
      w.put("\nrelease ");
      w.put(g_state.release);
      w.put("\ntime ");
      w.put_uint(static_cast<uint64_t>(now.tv_sec), 10);
      w.put("\n");
      for (int i = 0; i < count; ++i) {
        w.put("frame 0x");
        w.put_uint(reinterpret_cast<uintptr_t>(g_state.frames[i]), 16);
        w.put("\n");
      }
      write_all(fd, w.buf, w.len);
      fsync(fd);
      close(fd);
      rename(temp.buf, name.buf);
    }
  }
  // Default action once the handler returns: the signal is blocked until then.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

size_t index_of(int sig) {
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != geteuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("cannot make {} private: {}", dir.string(), std::strerror(errno)));
  return {};
}

Result<fs::path> private_dir() {
  auto absolute = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return fs::path(v);
  };
  fs::path base;
  if (auto runtime = absolute("XDG_RUNTIME_DIR"))
    base = *runtime;
  else if (auto cache = absolute("XDG_CACHE_HOME"))
    base = *cache;
  else if (auto home = absolute("HOME"))
    base = *home / ".cache";
  else
    return fail("no per-user folder (XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME are unset)");
  fs::path dir = base / "murvelle";
  if (auto ok = ensure_private_dir(dir); !ok) return fail(ok.error());
  return dir;
}

Result<void> install_crash_handler(const CrashHandlerOptions& options) {
  std::lock_guard lock(g_install_mutex);
  if (auto ok = ensure_private_dir(options.folder); !ok) return ok;
  std::string folder = options.folder.string();
  // Room for "/crash-<time>-<pid>.crash" behind the folder.
  if (folder.size() + 64 > sizeof g_state.folder || options.release.size() >= sizeof g_state.release)
    return fail("crash report folder path is too long");

  // backtrace() loads libgcc on first use, which must not happen inside the handler.
  void* warm[2];
  backtrace(warm, 2);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  if (sigaltstack(&alt, nullptr) != 0)
    return fail(fmt::format("sigaltstack failed: {}", std::strerror(errno)));

  std::memset(g_state.folder, 0, sizeof g_state.folder);
  std::memcpy(g_state.folder, folder.data(), folder.size());
  std::memset(g_state.release, 0, sizeof g_state.release);
  std::memcpy(g_state.release, options.release.data(), options.release.size());

  struct sigaction action{};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction* keep = g_state.installed ? nullptr : &g_state.previous[i];
    if (sigaction(kSignals[i], &action, keep) != 0)
      return fail(fmt::format("sigaction failed: {}", std::strerror(errno)));
  }
  g_state.installed = true;
  return {};
}

void uninstall_crash_handler() {
  std::lock_guard lock(g_install_mutex);
  if (!g_state.installed) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_state.previous[i], nullptr);
  g_state.installed = false;
}

void reset_abort_handler() {
  // No lock: called from the terminate handler, which may run while anything is held.
  if (g_state.installed) sigaction(SIGABRT, &g_state.previous[index_of(SIGABRT)], nullptr);
}

std::optional<CrashReport> parse_crash_report(std::string_view text) {
  CrashReport report;
  bool header = false, has_signal = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    auto number = [&](auto& out, int base) {
      if (base == 16) {
        if (value.substr(0, 2) != "0x") return false;
        value.remove_prefix(2);
      }
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out, base);
      return ec == std::errc() && p == value.data() + value.size();
    };
    if (!header) {
      if (line != "murvelle-crash 1") return std::nullopt;
      header = true;
    } else if (key == "signal") {
      if (!number(report.signal, 10)) return std::nullopt;
      has_signal = true;
    } else if (key == "release") {
      report.release = std::string(value);
    } else if (key == "time") {
      if (!number(report.time, 10)) return std::nullopt;
    } else if (key == "frame") {
      uint64_t address = 0;
      if (number(address, 16)) report.frames.push_back(address);
    }
  }
  if (!has_signal) return std::nullopt;
  return report;
}

nlohmann::json crash_event(const CrashReport& report) {
  using json = nlohmann::json;
  const char* abbrev = sigabbrev_np(report.signal);
  std::string name = abbrev ? std::string("SIG") + abbrev : fmt::format("signal {}", report.signal);
  const char* text = sigdescr_np(report.signal);
  json frames = json::array();
  // The service lists frames outermost first.
  for (auto it = report.frames.rbegin(); it != report.frames.rend(); ++it)
    frames.push_back({{"instruction_addr", fmt::format("0x{:x}", *it)}});
  json exception{{"type", name},
                 {"value", text ? text : name},
                 {"mechanism",
                  {{"type", "signalhandler"},
                   {"handled", false},
                   {"meta", {{"signal", {{"number", report.signal}, {"name", name}}}}}}}};
  if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
  json event{{"level", "fatal"}, {"exception", {{"values", json::array({exception})}}}};
  if (!report.release.empty()) event["release"] = report.release;
  if (report.time > 0) event["timestamp"] = report.time;
  return event;
}

}  // namespace murvelle::telemetry
