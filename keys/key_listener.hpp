#pragma once
// One listener: a platform hook on its own thread feeding the listener rules, and the queue
// of key events they produce. Listeners are independent; several may run at once.
#include <chrono>
#include <memory>
#include <optional>

#include "keys/hotkey.hpp"
#include "keys/listener_core.hpp"
#include "platform/key_hook.hpp"

namespace murvelle::keys {

class KeyListener {
 public:
  // Without a blocking set nothing is swallowed. A hook that cannot start is a Platform error.
  static HotkeyResult<std::unique_ptr<KeyListener>> create(const platform::KeyHookFactory& hooks,
                                                           std::shared_ptr<BlockingSet> blocking);
  // Stops the hook (joined), then drops what is queued.
  ~KeyListener();
  KeyListener(const KeyListener&) = delete;
  KeyListener& operator=(const KeyListener&) = delete;

  std::optional<KeyEvent> try_recv() { return queue_->try_pop(); }
  HotkeyResult<KeyEvent> recv_timeout(std::chrono::milliseconds wait) { return queue_->pop_for(wait); }
  // Blocks for the next event; nothing once the hook has ended and the queue is drained, or
  // when `stop` is requested.
  std::optional<KeyEvent> recv(std::stop_token stop) { return queue_->pop(std::move(stop)); }

  // Keeps the hook's grabs in step with the blocking set.
  HotkeyResult<void> grab(const Hotkey& hotkey);
  void ungrab(const Hotkey& hotkey);

 private:
  KeyListener() = default;
  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<platform::KeyHook> hook_;
};

}  // namespace murvelle::keys
