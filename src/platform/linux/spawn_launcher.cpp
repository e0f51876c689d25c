/*
 * Runs a program with posix_spawn and gathers what it writes to stdout and stderr through two
 * pipes. The parent closes its write ends after the spawn, polls the read ends until both streams
 * have ended or the limit has passed, then reaps the child and turns its status into an exit code.
 * Running out of time is not a failure: the result comes back with timed_out set and the output
 * read so far.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_launcher.hpp"

extern char** environ;

namespace murvelle::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Leaves -1 in the source, so the temporaries in make_pipe() close nothing when they go.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(int code) { return std::strerror(code); }

struct Pipe {
  Fd read, write;
};

Result<void> make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps the pipe descriptors out of the child and of programs spawned meanwhile;
  // the dup2 copies at 1 and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return {};
}

class Actions {
 public:
  Actions() { ok_ = posix_spawn_file_actions_init(&a_) == 0; }
  ~Actions() {
    if (ok_) posix_spawn_file_actions_destroy(&a_);
  }
  posix_spawn_file_actions_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

}  // namespace

Result<ProcessOutput> SpawnLauncher::run(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  // argv cannot carry a NUL: the argument would arrive cut.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return fail("argument contains a NUL character");
  const std::string path = program.string();
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL character");

  Pipe out, err;
  if (auto r = make_pipe(out); !r) return fail(r.error());
  if (auto r = make_pipe(err); !r) return fail(r.error());
  Actions actions;
  if (!actions.ok()) return fail("cannot prepare the child's files");
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  // While the parent holds a write end, read never reports the end of the stream and the loop
  // below would run to the limit.
  out.write.reset();
  err.write.reset();
  if (rc != 0) return fail(errno_text(rc));

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A poll that times out returns 0 and sets no revents, so the timeout is noticed here on the
    // next pass.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return fail(errno_text(code));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so an ended stream drops out while the other is still
        // read. The Fd keeps the real number and closes it.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (result.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  // A child ended by a signal gets 128 plus the signal's number, as shells report it: SIGKILL is
  // 9, so a child killed at the limit gives 137.
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace murvelle::platform
