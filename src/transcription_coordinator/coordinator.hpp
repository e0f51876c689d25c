#pragma once
// The one place that decides when a dictation starts and stops. Presses, releases, forwarded
// toggles, cancellations and the ends of transcriptions queue on one channel and are handled
// in order by one thread, which owns the dictation state and calls the bindings' actions.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "transcription_coordinator/shortcut_action.hpp"
#include "platform/shell.hpp"

namespace murvelle::transcription_coordinator {

inline constexpr std::string_view kLogTarget = "murvelle_lib::transcription_coordinator";
inline constexpr std::chrono::milliseconds kDebounce{30};
inline constexpr std::chrono::milliseconds kReleaseGrace{50};

struct Input {
  std::string binding_id;
  std::string hotkey_string;  // "CLI" for a forwarded toggle
  bool is_pressed = false;
  bool push_to_talk = false;
  // When the press was sent; a bounce is measured from here, not from when the thread got
  // to it (a start may hold the thread far longer than the debounce). None: when handled.
  std::optional<std::chrono::steady_clock::time_point> arrived = std::nullopt;
};
struct Cancel {
  bool recording_was_active = false;
};
struct ProcessingFinished {};
using CoordinatorCommand = std::variant<Input, Cancel, ProcessingFinished>;

using Clock = std::chrono::steady_clock;
// Monotonic time; tests give a clock they step themselves.
using NowFn = std::function<Clock::time_point()>;
using ActionLookup = std::function<std::shared_ptr<actions::ShortcutAction>(const std::string&)>;

// Unbounded, any number of senders, one receiver. Sending never waits for the receiver.
class CommandChannel {
 public:
  // False once closed.
  bool send(CoordinatorCommand command);
  void close();
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<CoordinatorCommand, Timeout, Closed>;
  // Waits without limit, or at most `timeout` (zero still takes what is queued). Queued
  // messages are still delivered after close.
  Received receive(std::optional<Clock::duration> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CoordinatorCommand> queue_;
  bool closed_ = false;
};

struct CoordinatorState {
  enum class Kind { Idle, Recording, Processing };
  Kind kind = Kind::Idle;
  std::string binding_id;  // Recording only
  bool operator==(const CoordinatorState&) const = default;
};

struct PendingRelease {
  std::string binding_id;
  std::string hotkey_string;
  Clock::time_point deadline;
};

// The decisions, apart from the thread: what each message and each expired release does.
class CoordinatorLogic {
 public:
  struct Hooks {
    ActionLookup lookup;
    // Whether the audio manager records right now (read after a start returns).
    std::function<bool()> is_recording;
  };
  // Holds the application weakly: the actions get it while it lives.
  CoordinatorLogic(const platform::AppHandle& app, Hooks hooks);

  // A failure out of an action is logged and leaves the coordinator idle, ready for the
  // next press.
  void handle(const CoordinatorCommand& command, Clock::time_point now);
  // The pending release's deadline passed with nothing received.
  void release_expired();
  std::optional<Clock::time_point> deadline() const;

  const CoordinatorState& state() const { return state_; }
  const std::optional<PendingRelease>& pending_release() const { return pending_; }

 private:
  void dispatch(const CoordinatorCommand& command, Clock::time_point now);
  void on_input(const Input& input, Clock::time_point now);
  void start_binding(const std::string& binding_id, const std::string& hotkey);
  void stop_binding(const std::string& binding_id, const std::string& hotkey);
  std::shared_ptr<actions::ShortcutAction> find(const std::string& binding_id);

  std::weak_ptr<platform::Shell> app_;
  Hooks hooks_;
  CoordinatorState state_;
  std::optional<PendingRelease> pending_;
  std::optional<Clock::time_point> last_press_;
};

// Registered as managed state. Owns the channel's sending side and the thread, which it
// closes and joins when destroyed or shut down.
class TranscriptionCoordinator {
 public:
  struct Options {
    ActionLookup lookup;  // required
    // Default: the audio manager in the managed state.
    std::function<bool()> is_recording;
    NowFn now;  // default: the steady clock
  };
  // The thread keeps only a weak hold of the application, so that the shell can go.
  static std::shared_ptr<TranscriptionCoordinator> start(const platform::AppHandle& app, Options options);
  ~TranscriptionCoordinator();
  TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
  TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

  // Each returns at once; a closed channel logs "Transcription coordinator channel closed".
  // `sent_at`: when the input happened, if known earlier than this call.
  void send_input(std::string_view binding_id, std::string_view hotkey_string, bool is_pressed,
                  bool push_to_talk, std::optional<Clock::time_point> sent_at = std::nullopt);
  void notify_cancel(bool recording_was_active);
  void notify_processing_finished();

  // Closes the channel, lets the thread handle what is queued and joins it. Idempotent.
  void shutdown();

 private:
  TranscriptionCoordinator() = default;
  void send(CoordinatorCommand command);

  std::shared_ptr<CommandChannel> channel_;
  NowFn now_;
  std::thread thread_;
  std::mutex join_mutex_;
};

// The thread body: handles messages until the channel closes.
void run(CommandChannel& channel, CoordinatorLogic& logic, const NowFn& now);

}  // namespace murvelle::transcription_coordinator
