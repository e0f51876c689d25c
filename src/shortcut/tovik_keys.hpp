#pragma once
// The "tovik_keys" implementation: the own key listener's hotkey manager, owned by one
// manager thread that every request reaches through a command queue.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "keys/key_listener.hpp"
#include "platform/shell.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::shortcut::tovik_keys {

struct RegisterCommand {
  std::promise<Result<void>> reply;
  std::string binding_id, hotkey_string;
  std::string slot;  // what a later registration or removal names; the binding id when empty
};
struct UnregisterCommand {
  std::promise<Result<void>> reply;
  std::string binding_id;
};
struct ShutdownCommand {};
using ManagerCommand = std::variant<RegisterCommand, UnregisterCommand, ShutdownCommand>;

// Unbounded, many senders, one receiver; sends fail once the receiver has gone. The receiver
// sleeps until a command comes, the senders have gone, or someone wakes it (events wait).
class CommandChannel {
 public:
  bool send(ManagerCommand command);
  // A wake that comes while the receiver is busy is kept for its next receive.
  void wake();
  enum class Wait { Command, Woken, Disconnected };
  // A pending wake comes first, so events signalled before a command are handled before it.
  Wait receive(std::optional<ManagerCommand>& out);
  // The receiver has gone: queued commands are dropped (their requesters see no answer).
  void close_receiver();
  void close_senders();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ManagerCommand> queue_;
  bool woken_ = false;
  bool receiver_gone_ = false;
  bool senders_gone_ = false;
};

class TovikKeysState {
 public:
  // Starts the manager thread; it creates its hotkey manager before reading any command.
  explicit TovikKeysState(platform::Shell& app);
  // Ends the manager thread (always: the channel is closed, then the thread joined) and a
  // recording capture.
  ~TovikKeysState();
  TovikKeysState(const TovikKeysState&) = delete;
  TovikKeysState& operator=(const TovikKeysState&) = delete;

  // One hotkey per slot (the binding's id unless given); its presses report the binding's id.
  Result<void> register_binding(const settings::ShortcutBinding& binding, std::string slot = {});
  Result<void> unregister_binding(const std::string& slot);
  // Whether the manager thread got its hotkey manager (waits for it to try).
  Result<void> started();

  // Key-recording mode.
  Result<void> start_recording(platform::Shell& app, const std::string& binding_id);
  Result<void> stop_recording(platform::Shell& app);

 private:
  // Touches only what it is given, so it may outlive the state when the application's last
  // owner lets go on this very thread.
  static void manager_thread(std::shared_ptr<CommandChannel> channel, std::promise<Result<void>> started,
                             std::weak_ptr<platform::Shell> app, platform::KeyHookFactory hooks);
  void recording_loop(std::stop_token stop, std::weak_ptr<platform::Shell> app);
  void end_recording_thread();

  std::shared_ptr<CommandChannel> channel_ = std::make_shared<CommandChannel>();
  std::shared_future<Result<void>> started_;
  std::thread manager_;

  std::mutex recording_mutex_;
  std::unique_ptr<keys::KeyListener> recording_listener_;
  std::optional<std::string> recording_binding_id_;
  std::atomic<bool> recording_active_{false};
  std::atomic<bool> recording_loop_running_{false};
  // Sleeps on the capture's listener; ending the capture requests its stop.
  std::jthread recording_thread_;
};

// Builds a state, registers the default ids' bindings and hands it to the application.
// Fails when the key hook cannot run (no display, no XInput2), so callers fall back.
Result<void> init_shortcuts(platform::Shell& app);

// {"modifiers":[...],"key":...,"is_key_down":...,"hotkey_string":...} for one key event.
platform::Json recording_event(const keys::KeyEvent& event);

}  // namespace murvelle::shortcut::tovik_keys
