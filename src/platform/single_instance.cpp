#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/strict_json.hpp"

namespace murvelle::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

constexpr size_t kMaxMessage = 1u << 20;
// A client that connects and then says nothing must not hold up the next second start.
constexpr auto kReadTimeout = std::chrono::seconds(2);
// Connections read at once; more than any number of starts a user makes together.
constexpr size_t kMaxPending = 64;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

constexpr const char* kSocketName = "instance.sock";

// The socket's own path when it fits an address; else the same file reached through the open
// folder, whose name under /proc always fits, so both starts meet at the one socket in the
// private folder however deep that lies.
Result<sockaddr_un> socket_address(const fs::path& path, int dir) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path))
    text = "/proc/self/fd/" + std::to_string(dir) + "/" + kSocketName;
  if (text.size() >= sizeof(address.sun_path)) return fail("socket path too long: " + path.string());
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

Result<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return fail("cannot identify the peer: " + errno_text(errno));
  return credentials.uid;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until a line end, the size limit or the deadline; nullopt unless a whole line came.
// `closed` tells a peer that hung up from one that said nothing in time.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, bool* closed = nullptr) {
  std::string data;
  char buffer[4096];
  while (data.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (closed) *closed = true;
      return std::nullopt;
    }
    data.append(buffer, static_cast<size_t>(n));
    if (auto end = data.find('\n'); end != std::string::npos) return data.substr(0, end);
  }
  return std::nullopt;
}

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

InstanceFolder choose_instance_folder(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute())
    return {fs::path(runtime) / identifier, std::nullopt};
  const fs::path shared = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
  struct stat info{};
  if (::lstat(shared.c_str(), &info) != 0) return {shared, std::nullopt};
  if (S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0) return {shared, std::nullopt};
  // Never taken over (no hijack of what someone else made), but no reason not to start.
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && fs::path(xdg).is_absolute())
    cache = xdg;
  else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
    cache = fs::path(home) / ".cache";
  if (cache.empty()) return {shared, std::nullopt};
  const fs::path own = cache / identifier / "instance";
  return {own, "the instance folder " + shared.string() + " is not this user's own (" +
                   (info.st_uid != ::getuid() ? "another user made it" : "it is not a private folder") +
                   "); using " + own.string() + " instead"};
}

fs::path instance_folder(const std::string& identifier) { return choose_instance_folder(identifier).path; }

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder.string() + ": " + errno_text(errno));
  utils::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open " + folder.string() + ": " + errno_text(errno));
  struct stat info{};
  if (::fstat(dir.get(), &info) != 0) return fail("cannot read " + folder.string() + ": " + errno_text(errno));
  if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
    return fail("the instance folder " + folder.string() + " is not private to this user");

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->folder_ = folder;
  utils::UniqueFd lock(::openat(dir.get(), "instance.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail("cannot open the instance lock: " + errno_text(errno));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {  // another start runs: this one forwards
      instance->probe_ = std::move(lock);
      instance->dir_ = std::move(dir);
      return instance;
    }
    return fail("cannot lock the instance lock: " + errno_text(errno));
  }
  instance->lock_ = std::move(lock);
  instance->dir_ = std::move(dir);
  return instance;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
  // Only the lock holder owns the socket's name.
  if (listener_ && lock_) ::unlinkat(dir_.get(), kSocketName, 0);
}

Result<void> SingleInstance::listen(Handler handler, Warn warn) {
  if (!primary()) return fail("only the running instance listens");
  if (thread_.joinable()) return fail("already listening");
  auto address = socket_address(socket_path(), dir_.get());
  if (!address) return fail(address.error());
  // The lock is ours, so a socket left here belongs to an instance that died.
  ::unlinkat(dir_.get(), kSocketName, 0);
  utils::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail("cannot create the instance socket: " + errno_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return fail("cannot bind " + socket_path().string() + ": " + errno_text(errno));
  ::fchmodat(dir_.get(), kSocketName, 0600, 0);
  if (::listen(listener.get(), 16) != 0) return fail("cannot listen: " + errno_text(errno));
  utils::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return fail("cannot create an eventfd: " + errno_text(errno));
  listener_ = std::move(listener);
  wake_ = std::move(wake);
  handler_ = std::move(handler);
  warn_ = std::move(warn);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstance::serve() {
  // Connections still sending their message, read side by side: one that says nothing
  // holds up no other, and is dropped at its deadline.
  struct Pending {
    utils::UniqueFd fd;
    std::string data;
    Clock::time_point deadline;
  };
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    int timeout = -1;
    for (const auto& p : pending) {
      fds.push_back({p.fd.get(), POLLIN, 0});
      const int left = remaining_ms(p.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    std::vector<std::pair<utils::UniqueFd, std::string>> complete;
    const auto now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      bool done = false;
      if (fds[i + 2].revents) {
        char buffer[4096];
        const ssize_t n = ::recv(p.fd.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
          p.data.append(buffer, static_cast<size_t>(n));
          if (auto end = p.data.find('\n'); end != std::string::npos) {
            p.data.resize(end);
            complete.emplace_back(std::move(p.fd), std::move(p.data));
            done = true;
          } else if (p.data.size() >= kMaxMessage) {
            done = true;
          }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          done = true;  // hung up unsent
        }
      }
      if (!done && now >= p.deadline) done = true;
      if (!done) pending[kept++] = std::move(p);
    }
    pending.resize(kept);
    if (fds[0].revents & POLLIN) {
      utils::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection && accept_peer(connection.get())) {
        // Too many silent ones at once: the oldest gives way to the newest.
        if (pending.size() >= kMaxPending) pending.erase(pending.begin());
        pending.push_back({std::move(connection), {}, Clock::now() + kReadTimeout});
      }
    }
    for (auto& [fd, line] : complete) serve_message(std::move(fd), line);
  }
}

bool SingleInstance::accept_peer(int connection) const {
  auto uid = peer_uid(connection);
  if (uid && *uid == ::getuid()) return true;
  if (warn_) warn_(uid ? "refused a second start of user " + std::to_string(*uid) : uid.error());
  return false;
}

void SingleInstance::serve_message(utils::UniqueFd connection, const std::string& line) {
  // The answer and its confirmation are awaited with blocking reads.
  const int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::vector<std::string> args;
  std::string cwd;
  try {
    auto message = utils::read_json_bounded(line);
    if (!message) throw std::runtime_error(message.error());
    args = message->at("args").get<std::vector<std::string>>();
    cwd = message->value("cwd", std::string());
  } catch (const std::exception&) {
    if (warn_) warn_("ignored a malformed message from a second start");
    return;
  }
  auto shared = std::make_shared<utils::UniqueFd>(std::move(connection));
  // The second start confirms that it took the answer in time; one that gave up has closed.
  auto answered = [shared] {
    if (!send_all(shared->get(), "ok\n")) return false;
    auto confirmed = read_line(shared->get(), Clock::now() + kReadTimeout);
    return confirmed && *confirmed == "go";
  };
  if (handler_) handler_(std::move(args), std::move(cwd), std::move(answered));
}

Result<void> SingleInstance::forward(const std::vector<std::string>& args, const std::string& cwd,
                                     std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  auto address = socket_address(socket_path(), dir_.get());
  if (!address) return fail(address.error());
  utils::UniqueFd connection;
  // The running instance may hold the lock but not listen yet.
  for (;;) {
    connection.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return fail("cannot create a socket: " + errno_text(errno));
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0) break;
    const int err = errno;
    if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() >= deadline)
      return fail(kInstanceAnswerTimeoutText);
    // Nobody listens and the lock is free: the instance has ended.
    if (probe_ && ::flock(probe_.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(probe_.get(), LOCK_UN);
      return fail(kInstanceGoneText);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto uid = peer_uid(connection.get());
  if (!uid) return fail(uid.error());
  if (*uid != ::getuid()) return fail("the running instance belongs to user " + std::to_string(*uid));
  nlohmann::json message{{"args", args}, {"cwd", cwd}};
  // A listener that ends between the connect and the send resets the connection: the
  // instance is going, as when it closes without an answer.
  if (!send_all(connection.get(), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"))
    return fail(kInstanceGoneText);
  bool closed = false;
  auto answer = read_line(connection.get(), deadline, &closed);
  if (!answer && closed) return fail(kInstanceGoneText);
  if (!answer || *answer != "ok") return fail(kInstanceAnswerTimeoutText);
  (void)send_all(connection.get(), "go\n");
  return {};
}

Result<HandOver> claim_or_hand_over(const fs::path& folder, const std::vector<std::string>& args,
                                    const std::string& cwd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto claimed = SingleInstance::claim(folder);
    if (!claimed) return fail(claimed.error());
    HandOver result;
    if ((*claimed)->primary()) {
      result.instance = std::move(*claimed);
      return result;
    }
    auto forwarded = (*claimed)->forward(args, cwd, std::chrono::milliseconds(remaining_ms(deadline)));
    if (!forwarded && forwarded.error() == kInstanceGoneText && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (forwarded)
      result.answered = true;
    else
      result.error = forwarded.error() == kInstanceGoneText ? kInstanceAnswerTimeoutText : forwarded.error();
    return result;
  }
}

}  // namespace murvelle::platform
