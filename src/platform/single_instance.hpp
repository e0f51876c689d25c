#pragma once
// One interactive instance per user: the first start holds a lock file and listens on a Unix
// socket beside it, in a folder only this user can enter; a later start finds the lock taken
// and hands its arguments over the socket. Both ends check that the peer runs as this user.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::platform {

// How long a second start waits for the running instance, also while it is still coming up.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

inline constexpr const char* kInstanceAnswerTimeoutText = "the running instance did not answer";
// The running instance closed the connection unanswered: it is ending, so claim again.
inline constexpr const char* kInstanceGoneText = "the running instance is ending";

// $XDG_RUNTIME_DIR/<identifier> when that is an absolute path, else /tmp/<identifier>-<uid>.
// Another user can take that name in the shared /tmp first; then the folder is a private one
// under the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), and `why_private` says why.
struct InstanceFolder {
  std::filesystem::path path;
  std::optional<std::string> why_private;
};
InstanceFolder choose_instance_folder(const std::string& identifier);
std::filesystem::path instance_folder(const std::string& identifier);

class SingleInstance;

// What a start that takes part in the single-instance service found.
struct HandOver {
  std::unique_ptr<SingleInstance> instance;  // set when this start is the running instance
  bool answered = false;                     // else: the running instance took the arguments
  std::string error;                         // else: why the hand-over failed
};

// Takes the lock, or hands `args` to the instance holding it and waits up to `timeout` for its
// answer. An instance that is ending lets go of its lock in a moment: the lock is tried again.
// Fails only when the lock cannot be taken or looked at.
Result<HandOver> claim_or_hand_over(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                    const std::string& cwd, std::chrono::milliseconds timeout);

class SingleInstance {
 public:
  // Called on the listener thread with the second start's arguments (program path first) and
  // working directory; `answered` tells the second start it may end, from any thread. It is
  // false when the second start has given up meanwhile (it reported failure): the message
  // must then be dropped unacted, so that a retry does not act twice.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd,
                                     std::function<bool()> answered)>;
  using Warn = std::function<void(const std::string&)>;

  // Creates the folder (0700) when missing and refuses one that is a link, not this user's, or
  // open to others. Takes the lock when it is free: then this is the running instance.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return static_cast<bool>(lock_); }
  std::filesystem::path socket_path() const { return folder_ / "instance.sock"; }

  // Running instance: replaces a dead instance's socket and answers second starts until
  // destroyed. Connections from another user are refused with a warning.
  Result<void> listen(Handler handler, Warn warn);

  // Second start: hands the arguments over and waits up to `timeout` for the answer, also
  // while the running instance is still coming up.
  Result<void> forward(const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::milliseconds timeout) const;

 private:
  SingleInstance() = default;
  void serve();
  bool accept_peer(int connection) const;
  void serve_message(utils::UniqueFd connection, const std::string& line);

  std::filesystem::path folder_;
  utils::UniqueFd dir_;  // the folder, for reaching the socket when its path is too long to name
  utils::UniqueFd lock_;
  utils::UniqueFd probe_;  // a second start's handle on the lock, to see its holder go
  utils::UniqueFd listener_;
  utils::UniqueFd wake_;
  Handler handler_;
  Warn warn_;
  std::thread thread_;
};

}  // namespace murvelle::platform
