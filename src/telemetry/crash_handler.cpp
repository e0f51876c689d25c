#include "telemetry/crash_handler.hpp"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Every signal that a fault or a library's own check (an assertion's trap instruction, an
// abort) ends the process with.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr const char* kSignalNames[] = {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGTRAP"};
constexpr size_t kSignalCount = std::size(kSignals);
constexpr int kMaxFrames = 64;

// Everything the handler touches is prepared at install time: it may not allocate.
struct HandlerState {
  char folder[512] = {};
  char release[128] = {};
  char reason[512] = {};
  void* frames[kMaxFrames] = {};
  struct sigaction previous[kSignalCount] = {};  // what was there before us
  // A library's handler that replaced ours and was put behind it again: it sees each
  // signal first and keeps those it owns.
  struct sigaction behind[kSignalCount] = {};
  std::atomic<bool> has_behind[kSignalCount] = {};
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

// Output of the handler, gathered into a static buffer so that a report of a few hundred
// modules takes a few dozen writes.
struct FdOut {
  int fd = -1;
  char buf[16 * 1024];
  size_t len = 0;
  void flush() {
    write_all(fd, buf, len);
    len = 0;
  }
  void put(const char* data, size_t n) {
    while (n > 0) {
      if (len == sizeof buf) flush();
      size_t chunk = std::min(n, sizeof buf - len);
      std::memcpy(buf + len, data, chunk);
      len += chunk;
      data += chunk;
      n -= chunk;
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_hex(uint64_t v) {
    char digits[18];
    size_t n = sizeof digits;
    do {
      digits[--n] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v && n > 2);
    digits[--n] = 'x';
    digits[--n] = '0';
    put(digits + n, sizeof digits - n);
  }
};

// /proc/self/maps, line by line, with read() into a static buffer. A line longer than the
// buffer (a path near PATH_MAX) is skipped, and so is an unterminated tail.
class MapsReader {
 public:
  void reset(int fd) {
    fd_ = fd;
    begin_ = end_ = 0;
    eof_ = skipping_ = false;
  }
  bool next(const char*& line, size_t& size) {
    for (;;) {
      if (const void* found = std::memchr(buf_ + begin_, '\n', end_ - begin_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(found) - buf_);
        line = buf_ + begin_;
        size = at - begin_;
        begin_ = at + 1;
        if (skipping_) {
          skipping_ = false;
          continue;
        }
        return true;
      }
      if (eof_) return false;
      std::memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == sizeof buf_) {
        end_ = 0;
        skipping_ = true;
      }
      ssize_t n = read(fd_, buf_ + end_, sizeof buf_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  char buf_[16 * 1024];
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false, skipping_ = false;
};

struct MapsLine {
  uint64_t start = 0, end = 0, offset = 0, inode = 0;
  char dev[16] = {};
  bool readable = false, executable = false;
  const char* path = nullptr;
  size_t path_len = 0;
};

// "start-end perms offset major:minor inode   path"
bool parse_maps_line(const char* p, size_t n, MapsLine& out) {
  const char* end = p + n;
  auto hex = [&](uint64_t& v) {
    const char* begin = p;
    v = 0;
    while (p < end && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) {
      v = v * 16 + static_cast<uint64_t>(*p <= '9' ? *p - '0' : *p - 'a' + 10);
      ++p;
    }
    return p > begin;
  };
  auto skip = [&](char c) {
    if (p >= end || *p != c) return false;
    ++p;
    return true;
  };
  if (!hex(out.start) || !skip('-') || !hex(out.end) || !skip(' ')) return false;
  if (end - p < 5) return false;
  out.readable = p[0] == 'r';
  out.executable = p[2] == 'x';
  p += 4;
  if (!skip(' ') || !hex(out.offset) || !skip(' ')) return false;
  size_t d = 0;
  while (p < end && *p != ' ' && d + 1 < sizeof out.dev) out.dev[d++] = *p++;
  out.dev[d] = '\0';
  if (!skip(' ')) return false;
  out.inode = 0;
  while (p < end && *p >= '0' && *p <= '9') out.inode = out.inode * 10 + static_cast<uint64_t>(*p++ - '0');
  while (p < end && *p == ' ') ++p;
  out.path = p;
  out.path_len = static_cast<size_t>(end - p);
  return true;
}

// The GNU build-id note of the image whose first byte is mapped at `base`, read from
// memory. Every byte read lies inside [base, readable_end), the readable mapping of the
// file's start, so a damaged header cannot make the handler fault.
size_t build_id_at(uint64_t base, uint64_t readable_end, unsigned char* out, size_t cap) {
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  using Nhdr = ElfW(Nhdr);
  auto inside = [&](uint64_t at, uint64_t size) {
    return at >= base && at <= readable_end && size <= readable_end - at;
  };
  if (!inside(base, sizeof(Ehdr))) return 0;
  const auto* eh = reinterpret_cast<const Ehdr*>(base);
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kClass ||
      eh->e_phentsize != sizeof(Phdr))
    return 0;
  const uint64_t table = base + eh->e_phoff;
  if (eh->e_phoff > readable_end - base || !inside(table, uint64_t{eh->e_phnum} * sizeof(Phdr)))
    return 0;
  const auto* ph = reinterpret_cast<const Phdr*>(table);
  // Load bias: the segment that maps file offset 0 sits at `base`.
  uint64_t bias = 0;
  bool found = false;
  for (size_t i = 0; i < eh->e_phnum && !found; ++i)
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
      bias = base - ph[i].p_vaddr;
      found = true;
    }
  if (!found) return 0;
  for (size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    uint64_t at = bias + ph[i].p_vaddr;
    if (!inside(at, ph[i].p_memsz)) continue;
    const uint64_t stop = at + ph[i].p_memsz;
    while (stop - at >= sizeof(Nhdr)) {
      const auto* note = reinterpret_cast<const Nhdr*>(at);
      const uint64_t name_size = (uint64_t{note->n_namesz} + 3) & ~uint64_t{3};
      const uint64_t desc_size = (uint64_t{note->n_descsz} + 3) & ~uint64_t{3};
      const uint64_t name = at + sizeof(Nhdr);
      if (name_size > stop - name || desc_size > stop - name - name_size) break;
      const uint64_t desc = name + name_size;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(reinterpret_cast<const char*>(name), "GNU", 4) == 0) {
        const size_t n = std::min<size_t>(note->n_descsz, cap);
        std::memcpy(out, reinterpret_cast<const void*>(desc), n);
        return n;
      }
      at = desc + desc_size;
    }
  }
  return 0;
}

// The module being gathered from consecutive lines of one file.
struct ModuleScan {
  bool active = false;
  uint64_t start = 0, end = 0, first_end = 0, inode = 0;
  char dev[16] = {};
  bool first_readable = false, executable = false;
  char path[4096] = {};
  size_t path_len = 0;
};

void emit_module(FdOut& out, const ModuleScan& m) {
  // Only code can appear in a backtrace; data files mapped from offset 0 are left out.
  if (!m.active || !m.executable) return;
  unsigned char id[64];
  const size_t id_len = m.first_readable ? build_id_at(m.start, m.first_end, id, sizeof id) : 0;
  out.put("module ");
  out.put_hex(m.start);
  out.put(" ");
  out.put_hex(m.end);
  out.put(" ");
  if (id_len == 0) out.put("-");
  for (size_t i = 0; i < id_len; ++i) {
    const char digits[] = "0123456789abcdef";
    const char pair[2] = {digits[id[i] >> 4], digits[id[i] & 15]};
    out.put(pair, 2);
  }
  out.put(" ");
  out.put(m.path, m.path_len);
  out.put("\n");
}

ModuleScan g_scan;
MapsReader g_maps;
FdOut g_out;

// One "module" line per mapped ELF file with executable code. The kernel escapes line
// breaks in the paths it prints, so each entry stays one line.
void write_modules(FdOut& out) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  MapsReader& reader = g_maps;
  reader.reset(fd);
  ModuleScan& m = g_scan;
  m.active = false;
  const char* text = nullptr;
  size_t size = 0;
  MapsLine line;
  while (reader.next(text, size)) {
    if (!parse_maps_line(text, size, line) || line.path_len == 0 || line.path[0] != '/' ||
        line.inode == 0)
      continue;
    const bool same_file = m.active && m.inode == line.inode && std::strcmp(m.dev, line.dev) == 0;
    if (same_file) {
      m.end = line.end;
      m.executable = m.executable || line.executable;
      continue;
    }
    if (line.offset != 0 || line.path_len >= sizeof m.path) continue;
    emit_module(out, m);
    m.active = true;
    m.start = line.start;
    m.end = m.first_end = line.end;
    m.inode = line.inode;
    std::memcpy(m.dev, line.dev, sizeof m.dev);
    m.first_readable = line.readable;
    m.executable = line.executable;
    std::memcpy(m.path, line.path, line.path_len);
    m.path_len = line.path_len;
  }
  emit_module(out, m);
  close(fd);
}

size_t index_of(int sig) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return 0;
}

// The thread writing a report; another thread that faults meanwhile waits for the first
// to end the process, and a fault inside the handler goes straight to the default action.
std::atomic<pid_t> g_reporting_thread{0};

// The signal this thread is handing to the handler behind ours. When that handler calls
// the one it replaced (ours) with it, it has passed the signal on as not its own.
[[gnu::tls_model("initial-exec")]] thread_local int t_passing = 0;

void on_crash(int sig, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_crash;
}

bool is_function(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Writes the report and leaves `sig` pending with its default action, which ends the
// process once the handler returns (the signal is blocked until then).
void report_and_end(int sig) {
  const pid_t self = gettid();
  pid_t expected = 0;
  if (!g_reporting_thread.compare_exchange_strong(expected, self)) {
    if (expected != self)
      for (;;) pause();
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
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
      w.put("\nsignal-name ");
      w.put(kSignalNames[index_of(sig)]);
      w.put("\nrelease ");
      w.put(g_state.release);
      w.put("\ntime ");
      w.put_uint(static_cast<uint64_t>(now.tv_sec), 10);
      w.put("\n");
      if (g_state.reason[0] != '\0') {
        w.put("reason ");
        w.put(g_state.reason);
        w.put("\n");
      }
      for (int i = 0; i < count; ++i) {
        w.put("frame 0x");
        w.put_uint(reinterpret_cast<uintptr_t>(g_state.frames[i]), 16);
        w.put("\n");
      }
      write_all(fd, w.buf, w.len);
      g_out.fd = fd;
      g_out.len = 0;
      write_modules(g_out);
      g_out.flush();
      fsync(fd);
      close(fd);
      rename(temp.buf, name.buf);
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_crash(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const size_t i = index_of(sig);
  // Handed back by the handler behind ours: a crash, reported below.
  if (t_passing != sig && g_state.has_behind[i].load(std::memory_order_acquire)) {
    const struct sigaction behind = g_state.behind[i];
    t_passing = sig;
    if (behind.sa_flags & SA_SIGINFO)
      behind.sa_sigaction(sig, info, context);
    else
      behind.sa_handler(sig);
    t_passing = 0;
    const bool reported = g_reporting_thread.load() == gettid();
    struct sigaction now {};
    // Returning with ours still in place means that it owned the signal and dealt with it;
    // putting another action (the default) in place means the process is to end.
    if (reported || (sigaction(sig, nullptr, &now) == 0 && is_ours(now))) {
      errno = saved_errno;
      return;
    }
  }
  report_and_end(sig);
  errno = saved_errno;
}

// Puts ours in front of whatever handles the signal now; a library's handler found there
// goes behind ours.
Result<void> take_signal(size_t i, const struct sigaction& action, bool first) {
  struct sigaction current {};
  if (sigaction(kSignals[i], nullptr, &current) != 0)
    return fail(fmt::format("sigaction failed: {}", std::strerror(errno)));
  if (first) {
    g_state.previous[i] = current;
    g_state.has_behind[i].store(false);
  } else if (!is_ours(current)) {
    g_state.has_behind[i].store(false);
    if (is_function(current)) {
      g_state.behind[i] = current;
      g_state.has_behind[i].store(true, std::memory_order_release);
    }
  }
  if (!is_ours(current) && sigaction(kSignals[i], &action, nullptr) != 0)
    return fail(fmt::format("sigaction failed: {}", std::strerror(errno)));
  return {};
}

struct sigaction crash_action() {
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return action;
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

Result<fs::path> crash_dir() {
  fs::path base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    base = state;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    base = fs::path(home) / ".local" / "state";
  if (base.empty()) {
    auto dir = private_dir();
    if (!dir) return fail(dir.error());
    return *dir / "Crashes";
  }
  fs::path dir = base / "murvelle" / "Crashes";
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

  const struct sigaction action = crash_action();
  for (size_t i = 0; i < kSignalCount; ++i)
    if (auto taken = take_signal(i, action, !g_state.installed); !taken) return taken;
  g_state.installed = true;
  return {};
}

std::vector<int> keep_crash_handler_first() {
  std::lock_guard lock(g_install_mutex);
  std::vector<int> taken_back;
  if (!g_state.installed) return taken_back;
  const struct sigaction action = crash_action();
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0 || is_ours(current)) continue;
    if (take_signal(i, action, false)) taken_back.push_back(kSignals[i]);
  }
  return taken_back;
}

void uninstall_crash_handler() {
  std::lock_guard lock(g_install_mutex);
  if (!g_state.installed) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    // A library's handler that came after ours stays; ours goes.
    const bool behind = g_state.has_behind[i].exchange(false);
    sigaction(kSignals[i], behind ? &g_state.behind[i] : &g_state.previous[i], nullptr);
  }
  g_state.installed = false;
}

void set_crash_reason(std::string_view text) {
  // No lock and no allocation: called from the terminate handler. Control characters
  // would break the report's lines.
  size_t n = 0;
  for (char c : text) {
    if (n + 1 >= sizeof g_state.reason) break;
    const auto u = static_cast<unsigned char>(c);
    g_state.reason[n++] = u < 0x20 || u == 0x7F ? ' ' : c;
  }
  g_state.reason[n] = '\0';
}

void reset_abort_handler() {
  // No lock: called from the terminate handler, which may run while anything is held.
  if (g_state.installed) sigaction(SIGABRT, &g_state.previous[index_of(SIGABRT)], nullptr);
}

namespace {

std::optional<uint64_t> parse_address(std::string_view text) {
  if (text.substr(0, 2) != "0x" || text.size() == 2) return std::nullopt;
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<CrashModule> parse_module(std::string_view value) {
  std::string_view fields[3];
  for (auto& field : fields) {
    const size_t space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = value.substr(0, space);
    value.remove_prefix(space + 1);
  }
  auto start = parse_address(fields[0]);
  auto end = parse_address(fields[1]);
  if (!start || !end || *end < *start || value.empty()) return std::nullopt;
  CrashModule module{std::string(value), *start, *end, {}};
  if (fields[2] != "-") {
    if (fields[2].size() % 2 != 0 ||
        fields[2].find_first_not_of("0123456789abcdef") != std::string_view::npos)
      return std::nullopt;
    module.build_id = std::string(fields[2]);
  }
  return module;
}

}  // namespace

std::string elf_debug_id(std::string_view build_id_hex) {
  if (build_id_hex.empty()) return {};
  std::string hex(build_id_hex.substr(0, 32));
  hex.resize(32, '0');
  // Byte pairs of the first three fields in reverse order (the GUID's little-endian words).
  auto swapped = [&](size_t at, size_t bytes) {
    std::string out;
    for (size_t i = bytes; i-- > 0;) out += hex.substr(at + 2 * i, 2);
    return out;
  };
  return swapped(0, 4) + "-" + swapped(8, 2) + "-" + swapped(12, 2) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

void prune_reports(const fs::path& folder, size_t keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() != kReportSuffix) continue;
    auto when = entry.last_write_time(ec);
    if (!ec) found.emplace_back(when, entry.path());
  }
  if (found.size() <= keep) return;
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i + keep < found.size(); ++i) fs::remove(found[i].second, ec);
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
    } else if (key == "reason") {
      report.reason = std::string(value);
    } else if (key == "time") {
      if (!number(report.time, 10)) return std::nullopt;
    } else if (key == "frame") {
      uint64_t address = 0;
      if (number(address, 16)) report.frames.push_back(address);
    } else if (key == "module") {
      // "module 0xSTART 0xEND BUILD-ID|- PATH"; the path may hold spaces.
      if (auto module = parse_module(value)) report.modules.push_back(std::move(*module));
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
                 {"value", !report.reason.empty() ? report.reason : text ? text : name},
                 {"mechanism",
                  {{"type", "signalhandler"},
                   {"handled", false},
                   {"meta", {{"signal", {{"number", report.signal}, {"name", name}}}}}}}};
  if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
  json event{{"level", "fatal"}, {"exception", {{"values", json::array({exception})}}}};
  // Without the images a position-independent program's addresses cannot be symbolicated.
  if (!report.modules.empty()) {
    json images = json::array();
    for (const auto& m : report.modules) {
      json image{{"type", "elf"},
                 {"code_file", m.path},
                 {"image_addr", fmt::format("0x{:x}", m.start)},
                 {"image_size", m.end - m.start}};
      if (!m.build_id.empty()) {
        image["code_id"] = m.build_id;
        image["debug_id"] = elf_debug_id(m.build_id);
      }
      images.push_back(std::move(image));
    }
    event["debug_meta"] = {{"images", std::move(images)}};
  }
  if (!report.release.empty()) event["release"] = report.release;
  if (report.time > 0) event["timestamp"] = report.time;
  return event;
}

}  // namespace murvelle::telemetry
