/*
 * Runs a second process that delivers crash reports for the program, and holds both ends of that
 * arrangement. The program starts its own executable again with a marker in the environment,
 * connects to it over a Unix socket and then installs the signal handler and a heartbeat thread.
 * The marked process goes down the other branch of the same start function: it listens, sends
 * reports left in the folder, and waits until the connection closes or falls silent. It then
 * drains the folder once more, which picks up the report of a crash that has just happened, and
 * exits.
 */
#include "telemetry/crash_monitor.hpp"
#include "utils/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"

extern char** environ;

namespace murvelle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using utils::UniqueFd;

struct PosixSpawnAttr {
  posix_spawnattr_t attr;
  PosixSpawnAttr() { posix_spawnattr_init(&attr); }
  ~PosixSpawnAttr() { posix_spawnattr_destroy(&attr); }
  PosixSpawnAttr(const PosixSpawnAttr&) = delete;
  PosixSpawnAttr& operator=(const PosixSpawnAttr&) = delete;
};

std::string socket_name(pid_t program) { return fmt::format("monitor-{}.sock", program); }

std::string errno_text() { return std::strerror(errno); }

// Refuses a path that leaves no room for the terminating NUL: with Linux's 108-byte sun_path, 107
// characters fit and 108 do not.
Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path)
    return fail(fmt::format("socket path {} is too long", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// The kernel fills in these credentials, so the other side cannot choose them. On a connecting
// socket they describe the process that called listen.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// The kernel ends each argument with a NUL, so splitting on it keeps spaces and empty arguments
// intact. The result is empty when the file cannot be read.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// O_NOFOLLOW makes open fail when the last path component is a link. The limit is checked before
// each read, so after short reads the result can exceed it by up to 4095 bytes.
std::optional<std::string> read_small_file(const fs::path& path, size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The returned handler shares ownership of the client. Its result decides the file's fate in
// drain_reports: true removes the report, false keeps it for a later attempt.
DumpHandler client_dump_handler(std::shared_ptr<Client> client) {
  return [client](const fs::path& path) {
    auto text = read_small_file(path, 256 * 1024);
    if (!text) return false;
    // A damaged report can never be sent; it is dropped rather than retried forever.
    auto report = parse_crash_report(*text);
    if (!report) return true;
    return client->deliver_event(crash_event(*report));
  };
}

// Runs in the monitor process until the program process is gone; never returns once
// the socket is listening.
Result<void> serve(const MonitorConfig& config, const std::shared_ptr<Client>& client,
                   const fs::path& socket_path) {
  if (auto ok = ensure_private_dir(config.dump_folder); !ok) return ok;
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("socket: " + errno_text());
  // bind fails if the name exists, even when no process listens there, so a socket left by an
  // earlier process with the same pid has to go first.
  unlink(socket_path.c_str());
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text()));
  if (listen(listener.get(), 4) != 0) return fail("listen: " + errno_text());

  DumpHandler handler = config.dump_handler ? config.dump_handler : client_dump_handler(client);

  // Only the program process that started us may connect.
  UniqueFd conn;
  // The extra second keeps the monitor listening a little beyond the time that the program allows
  // for connecting.
  const auto accept_until = Clock::now() + config.connect_timeout + 1s;
  while (!conn && Clock::now() < accept_until) {
    pollfd p{listener.get(), POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(accept_until - Clock::now()).count());
    // The deadline can pass between the loop test and the subtraction; the minimum of 1 ms keeps a
    // negative value from making poll wait without end.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    UniqueFd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    auto peer = peer_of(c.get());
    // A connection that fails this test is closed as c leaves scope, and the loop waits for the
    // next one.
    if (peer && peer->uid == getuid() && peer->pid == getppid()) conn = std::move(c);
  }
  listener.reset();
  unlink(socket_path.c_str());

  if (conn) {
    // Sends what earlier runs left behind. Heartbeats that arrive meanwhile wait in the socket's
    // buffer.
    drain_reports(config.dump_folder, handler);
    char buf[64];
    for (;;) {
      pollfd p{conn.get(), POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(config.stale_timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // silent for too long: treat the program as gone
      ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the other end was closed, by State's destructor or by the kernel when the
      // program died. The bytes themselves carry no meaning.
      if (n <= 0) break;
    }
  }
  drain_reports(config.dump_folder, handler);
  // _Exit runs no static destructors or atexit handlers and flushes no streams, so the client and
  // stdio are finished by hand first.
  client->close(2s);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

struct MonitorHandle::State {
  UniqueFd conn;
  pid_t pid = -1;
  bool reaped = false;
  std::chrono::milliseconds interval{2500};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread heartbeat;

  // The wait returns false on a timeout, which is when a beat is due, and true once stop is set.
  // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that could end the
  // program.
  void beat() {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, interval, [&] { return stop; })) {
      if (send(conn.get(), "h", 1, MSG_NOSIGNAL) != 1) {
        // The monitor is gone; collect it rather than leave a zombie.
        reaped = waitpid(pid, nullptr, WNOHANG) == pid;
        return;
      }
    }
  }

  // The heartbeat thread is joined before conn is closed, because it sends on conn and writes
  // reaped. The monitor then gets up to 10 s to deliver its last reports before it is killed, so
  // destruction can block that long. A waitpid error also ends the wait.
  ~State() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (heartbeat.joinable()) heartbeat.join();
    conn.reset();  // tells the monitor that the program has ended
    if (pid <= 0 || reaped) return;
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

MonitorHandle::MonitorHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
MonitorHandle::MonitorHandle(MonitorHandle&&) noexcept = default;
// Assigning over a handle that still owns a State destroys that State, which stops its monitor and
// may block while it ends.
MonitorHandle& MonitorHandle::operator=(MonitorHandle&&) noexcept = default;
MonitorHandle::~MonitorHandle() = default;
pid_t MonitorHandle::pid() const { return state_ ? state_->pid : -1; }

// When crash_dir fails the folder stays empty, and start_crash_monitor refuses such a
// configuration.
MonitorConfig default_monitor_config() {
  MonitorConfig config;
  // The shared temporary folder would let other users read or plant reports, and a
  // runtime folder is emptied at logout: the reports are kept where the user finds them.
  if (auto dir = crash_dir()) config.dump_folder = *dir;
  return config;
}

// Returns how many reports were removed as handled. The paths are collected before any is renamed,
// so the renames cannot disturb the directory walk, and a report that is put back is not tried
// again in the same call. Links are skipped, and a folder that cannot be opened gives 0.
size_t drain_reports(const fs::path& folder, const DumpHandler& handler) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() == kReportSuffix && entry.symlink_status(ec).type() == fs::file_type::regular)
      found.push_back(p);
  }
  size_t sent = 0;
  for (const auto& path : found) {
    // Claim first: another monitor may be draining the same folder.
    fs::path claimed = path;
    // With pid 4321, a.crash becomes a.crash.4321, whose extension no longer matches, so other
    // drains pass over it. Of two monitors racing for one file, the loser's rename fails and it
    // moves on.
    claimed += fmt::format(".{}", getpid());
    if (rename(path.c_str(), claimed.c_str()) != 0) continue;
    if (handler && !handler(claimed)) {
      // Not delivered (offline, service down): put it back for the next start.
      rename(claimed.c_str(), path.c_str());
      continue;
    }
    fs::remove(claimed, ec);
    ++sent;
  }
  return sent;
}

Result<MonitorHandle> start_crash_monitor(const MonitorConfig& config,
                                          std::shared_ptr<Client> client) {
  if (!client || !client->is_enabled()) return fail("error reporting is disabled");
  const bool is_monitor = std::getenv(config.env_key.c_str()) != nullptr;
  // Every report the monitor process sends carries this tag.
  if (is_monitor) client->set_tag("event.process", "crash-reporter");
  auto dir = private_dir();
  if (!dir) return fail(dir.error());
  if (config.dump_folder.empty()) return fail("no folder for crash reports");

  // Only the key's presence counts. The socket's place follows from the parent's pid, so
  // no value from the environment decides which path the monitor replaces.
  if (is_monitor) {
    // The parent's pid gives the same name that the program builds from its own pid: both arrive
    // at monitor-4321.sock when the program is 4321.
    auto served = serve(config, client, *dir / socket_name(getppid()));
    return fail(served ? std::string("the crash monitor stopped") : served.error());
  }

  if (auto ok = ensure_private_dir(config.dump_folder); !ok) return fail(ok.error());
  fs::path socket_path = *dir / socket_name(getpid());
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());

  std::vector<std::string> args = config.args.empty() ? own_arguments() : config.args;
  if (args.empty()) args.push_back(config.executable.string());
  // These pointers refer into the strings of args, so args must not change until posix_spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string marker = config.env_key + "=1";
  // The "=" keeps longer names that merely begin with the key: for a key MON, MON=1 is dropped but
  // MONITOR=x stays.
  std::string prefix = config.env_key + "=";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  PosixSpawnAttr attr;
  // A spawned process inherits the calling thread's signal mask; the empty set starts the monitor
  // with no signals blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK);

  auto state = std::make_unique<MonitorHandle::State>();
  // Half the timeout leaves room for a late beat: a stale_timeout of 5000 ms gives one every 2500
  // ms.
  state->interval = config.stale_timeout / 2;
  int rc = posix_spawn(&state->pid, config.executable.c_str(), nullptr, &attr.attr, argv.data(),
                       envp.data());
  if (rc != 0) {
    // posix_spawn returns its error number directly. A pid of -1 keeps State's destructor from
    // waiting for a child that was never created.
    state->pid = -1;
    return fail(fmt::format("cannot start the crash monitor: {}", std::strerror(rc)));
  }

  const auto until = Clock::now() + config.connect_timeout;
  for (;;) {
    // A fresh socket is used for each attempt. Close-on-exec matters here: a child program that
    // inherited the connection would hold it open and hide the program's end from the monitor.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail("socket: " + errno_text());
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      auto peer = peer_of(fd.get());
      // Accepts only the child just spawned; any other listener at this path is dropped and the
      // connection tried again.
      if (peer && peer->pid == state->pid && peer->uid == getuid()) {
        state->conn = std::move(fd);
        break;
      }
    }
    int status = 0;
    if (waitpid(state->pid, &status, WNOHANG) == state->pid) {
      state->reaped = true;
      return fail("the crash monitor ended before it answered");
    }
    if (Clock::now() >= until) {
      kill(state->pid, SIGKILL);
      waitpid(state->pid, nullptr, 0);
      // Already collected here, so the destructor must not wait on this pid again.
      state->reaped = true;
      return fail(fmt::format("the crash monitor did not answer within {} ms",
                              config.connect_timeout.count()));
    }
    std::this_thread::sleep_for(config.connect_poll);
  }

  auto installed = install_crash_handler({config.dump_folder, client->options().release});
  if (!installed) return fail(installed.error());  // the handle's end stops the monitor
  // The State stays at one heap address however the handle is moved, and its destructor joins the
  // thread, so the raw pointer outlives its use.
  MonitorHandle::State* raw = state.get();
  state->heartbeat = std::thread([raw] { raw->beat(); });
  return MonitorHandle(std::move(state));
}

}  // namespace murvelle::telemetry
