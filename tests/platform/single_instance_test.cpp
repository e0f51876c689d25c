#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace murvelle::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an environment variable back its value when the test ends.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  explicit ScopedEnv(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
  }
  ~ScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/instance-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    folder_ = root_ / "com.example.app";
  }
  void TearDown() override { fs::remove_all(root_); }

  // What the running instance received, waited on without sleeping.
  struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::function<bool()>> unanswered;
  };
  // `answer` false: the action never runs, as on a wedged main loop, and its answer is kept.
  SingleInstance::Handler recorder(Received& r, bool answer = true) {
    return [&r, answer](std::vector<std::string> args, std::string, std::function<bool()> answered) {
      {
        std::lock_guard lock(r.mutex);
        r.calls.push_back(std::move(args));
        if (!answer) r.unanswered.push_back(answered);
      }
      r.changed.notify_all();
      if (answer) answered();
    };
  }

  fs::path root_, folder_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->primary());
  Received received;
  ASSERT_TRUE((*first)->listen(recorder(received), {}));
  struct stat info{};
  ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  for (int round = 0; round < 2; ++round) {
    auto second = SingleInstance::claim(folder_);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE((*second)->primary());
    auto sent = (*second)->forward({"/usr/bin/murvelle", "--toggle-transcription", "ü \"x\""}, "/", 5s);
    EXPECT_TRUE(sent) << sent.error();
  }
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.calls.size(), 2u);
  EXPECT_EQ(received.calls[1], (std::vector<std::string>{"/usr/bin/murvelle", "--toggle-transcription", "ü \"x\""}));
}

TEST_F(SingleInstanceTest, IdleConnectionsDoNotHoldUpASecondStart) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  Received received;
  ASSERT_TRUE((*first)->listen(recorder(received), {}));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (*first)->socket_path().c_str());
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {  // connected, and never a byte sent
    idle.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(idle.back(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  // Each idle one would take its whole read time if they were served one after another.
  auto sent = (*second)->forward({"murvelle", "--toggle-transcription"}, "/", 1s);
  EXPECT_TRUE(sent) << sent.error();
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "an idle connection is closed at its deadline";
    ::close(fd);
  }
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerFailsTheSecondStart) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  Received received;
  ASSERT_TRUE((*first)->listen(recorder(received, false), {}));
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  auto sent = (*second)->forward({"murvelle"}, "/", 200ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kInstanceAnswerTimeoutText);
}

// An instance that answers late (busy, or stopped and resumed) learns whether the second
// start still waits: one that gave up has reported failure, so its message must be dropped;
// one still waiting takes the answer and succeeds.
TEST_F(SingleInstanceTest, ALateAnswerTellsWhetherTheSecondStartStillWaits) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  Received received;
  ASSERT_TRUE((*first)->listen(recorder(received, false), {}));
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  auto gave_up = (*second)->forward({"murvelle", "--toggle-transcription"}, "/", 200ms);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), kInstanceAnswerTimeoutText);
  std::function<bool()> late;
  {
    std::unique_lock lock(received.mutex);
    received.changed.wait_for(lock, 10s, [&] { return received.unanswered.size() == 1; });
    ASSERT_EQ(received.unanswered.size(), 1u);
    late = received.unanswered[0];
  }
  EXPECT_FALSE(late()) << "the second start gave up: drop its message";

  Result<void> waited = fail("not run");
  std::thread waiting([&] { waited = (*second)->forward({"murvelle", "--toggle-transcription"}, "/", 10s); });
  std::function<bool()> in_time;
  {
    std::unique_lock lock(received.mutex);
    received.changed.wait_for(lock, 10s, [&] { return received.unanswered.size() == 2; });
    if (received.unanswered.size() == 2) in_time = received.unanswered[1];
  }
  EXPECT_TRUE(in_time && in_time());
  waiting.join();
  EXPECT_TRUE(waited) << waited.error();
}

// An instance going away resets connections it never read: whether the reset meets the
// second start's send or its wait for the answer, the instance is ending, so it claims again.
TEST_F(SingleInstanceTest, AConnectionResetBeforeTheSendIsAnEndingInstance) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (*first)->socket_path().string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  constexpr int kRounds = 20;
  std::thread hang_up([listener] {
    for (int i = 0; i < kRounds; ++i) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  for (int i = 0; i < kRounds; ++i) {
    auto sent = (*second)->forward({"murvelle"}, "/", 5s);
    EXPECT_FALSE(sent);
    if (!sent) {
      EXPECT_EQ(sent.error(), kInstanceGoneText) << "round " << i;
    }
  }
  hang_up.join();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
}

TEST_F(SingleInstanceTest, AnInstanceThatHangsUpOrLetsGoIsEnding) {
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->listen([](auto, auto, std::function<void()>) {}, {}));  // drops the answer
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  auto sent = (*second)->forward({"murvelle"}, "/", 5s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kInstanceGoneText);
  first->reset();  // socket and lock let go
  sent = (*second)->forward({"murvelle"}, "/", 5s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), kInstanceGoneText);
  auto next = SingleInstance::claim(folder_);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
}

TEST_F(SingleInstanceTest, ADeadInstancesSocketIsTakenOver) {
  fs::create_directories(folder_);
  fs::permissions(folder_, fs::perms::owner_all);
  {
    // A socket bound and never removed, as a killed instance leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder_ / "instance.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto next = SingleInstance::claim(folder_);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
  Received received;
  EXPECT_TRUE((*next)->listen(recorder(received), {}));
  auto second = SingleInstance::claim(folder_);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)->forward({"murvelle"}, "/", 5s));
}

TEST_F(SingleInstanceTest, StartsAtOnceMakeOneInstance) {
  constexpr int kStarts = 6;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char go;
      ::close(ready[1]);
      (void)!::read(ready[0], &go, 1);  // all released together
      auto claimed = SingleInstance::claim(folder_);
      if (!claimed) ::_exit(3);
      if (!(*claimed)->primary()) ::_exit((*claimed)->forward({"murvelle"}, "/", 10s) ? 1 : 4);
      std::mutex m;
      std::condition_variable cv;
      int seen = 0;
      auto listening = (*claimed)->listen([&](auto, auto, std::function<void()> answered) {
        answered();
        std::lock_guard lock(m);
        ++seen;
        cv.notify_all();
      }, {});
      if (!listening) ::_exit(5);
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return seen == kStarts - 1; });
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  int primaries = 0, forwarded = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++primaries;
    else if (WEXITSTATUS(status) == 1) ++forwarded;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(forwarded, kStarts - 1);
}

TEST_F(SingleInstanceTest, AnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = SingleInstance::claim(folder_);
  ASSERT_TRUE(first);
  Received received;
  std::vector<std::string> warnings;
  std::mutex warn_mutex;
  ASSERT_TRUE((*first)->listen(recorder(received), [&](const std::string& w) {
    std::lock_guard lock(warn_mutex);
    warnings.push_back(w);
  }));
  // Open the way on purpose, so the check behind the folder's mode is what refuses.
  ::chmod(root_.c_str(), 0755);
  ::chmod(folder_.c_str(), 0755);
  ::chmod((*first)->socket_path().c_str(), 0777);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (*first)->socket_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    const char message[] = "{\"args\":[\"murvelle\",\"--toggle-transcription\"],\"cwd\":\"/\"}\n";
    (void)!::send(fd, message, sizeof(message) - 1, MSG_NOSIGNAL);
    char answer[8];
    ::_exit(::read(fd, answer, sizeof(answer)) <= 0 ? 0 : 4);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::lock_guard lock(received.mutex);
  EXPECT_TRUE(received.calls.empty());
  std::lock_guard warn_lock(warn_mutex);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "refused a second start of user 65534");
}

TEST_F(SingleInstanceTest, AFolderOpenToOthersIsRefused) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  auto claimed = SingleInstance::claim(folder_);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "the instance folder " + folder_.string() + " is not private to this user");
  fs::remove(folder_);
  fs::create_directory_symlink(root_, folder_);
  EXPECT_FALSE(SingleInstance::claim(folder_));
}

// Without a runtime folder the instance folder goes in the shared /tmp, where anyone can make
// a folder of that name first. That one is never used, and the start goes on in a private
// folder of the user's own.
TEST_F(SingleInstanceTest, ATakenSharedFolderGivesWayToAPrivateOne) {
  ScopedEnv runtime("XDG_RUNTIME_DIR"), cache("XDG_CACHE_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  const std::string id = "com.example.instance-test-" + std::to_string(::getpid());
  const fs::path shared = fs::path("/tmp") / (id + "-" + std::to_string(::getuid()));
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{shared};

  // Free, or this user's private folder: the shared name.
  auto chosen = choose_instance_folder(id);
  EXPECT_EQ(chosen.path, shared);
  EXPECT_FALSE(chosen.why_private);
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  EXPECT_EQ(choose_instance_folder(id).path, shared);

  // Open to others (or, as root can show, another user's): a private folder instead.
  std::vector<std::function<void()>> takeovers{[&] { ::chmod(shared.c_str(), 0777); }};
  if (::getuid() == 0) takeovers.push_back([&] { ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0); });
  for (const auto& take : takeovers) {
    take();
    chosen = choose_instance_folder(id);
    EXPECT_EQ(chosen.path, root_ / "cache" / id / "instance");
    ASSERT_TRUE(chosen.why_private);
    EXPECT_EQ(chosen.why_private->rfind("the instance folder " + shared.string() + " is not this user's own (", 0), 0u)
        << *chosen.why_private;
    auto claimed = SingleInstance::claim(chosen.path);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE((*claimed)->primary());
  }
}

// A runtime folder deep enough that the socket's path does not fit a socket address: the
// program still starts, and a second start still reaches it.
TEST_F(SingleInstanceTest, ALongRuntimeFolderStillHandsOver) {
  ScopedEnv runtime("XDG_RUNTIME_DIR");
  const fs::path deep = root_ / std::string(60, 'r') / std::string(60, 'u');
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  const fs::path folder = choose_instance_folder("com.example.app").path;
  ASSERT_GT((folder / "instance.sock").string().size(), sizeof(sockaddr_un::sun_path));

  auto first = claim_or_hand_over(folder, {"murvelle"}, "/", 5s);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->instance);
  Received received;
  auto listening = first->instance->listen(recorder(received), {});
  ASSERT_TRUE(listening) << listening.error();
  // The socket lives in the private folder, as a short one would.
  struct stat info{};
  ASSERT_EQ(::lstat((folder / "instance.sock").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  auto second = claim_or_hand_over(folder, {"murvelle", "--cancel"}, "/", 5s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->instance);
  EXPECT_TRUE(second->answered) << second->error;
  {
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.calls.size(), 1u);
    EXPECT_EQ(received.calls[0], (std::vector<std::string>{"murvelle", "--cancel"}));
  }
  first->instance.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "instance.sock")));
}

}  // namespace
}  // namespace murvelle::platform
