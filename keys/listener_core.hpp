#pragma once
// The rules of the key listener, apart from any platform: modifier tracking, the resync
// against the physical key state, which input completes a blocking hotkey, and the events
// it queues. A platform hook feeds it from its own thread and asks it what to swallow.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_set>

#include "keys/hotkey.hpp"

namespace murvelle::keys {

struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // exactly one bit when present
  Modifiers modifiers = 0;
  bool is_key_down = false;
  std::optional<Key> key;
  // When the input happened: its own time as the hook's source stamped it, or else when the
  // hook took it in (stamped by the queue). Not part of what the event is.
  std::chrono::steady_clock::time_point at{};
  bool operator==(const KeyEvent& o) const {
    return changed_modifier == o.changed_modifier && modifiers == o.modifiers && is_key_down == o.is_key_down &&
           key == o.key;
  }
};

// The hotkeys whose completing input is swallowed, shared between their owner and the hook.
struct BlockingSet {
  std::mutex mutex;
  std::unordered_set<Hotkey, HotkeyHash> hotkeys;
};

// Unbounded FIFO with one producer and one consumer; ended once closed and drained.
class EventQueue {
 public:
  void push(KeyEvent event);
  void close();
  std::optional<KeyEvent> try_pop();
  // Timeout, or EventLoopNotRunning once closed and drained.
  HotkeyResult<KeyEvent> pop_for(std::chrono::milliseconds wait);
  // Sleeps until an event comes; nothing once closed and drained, or when `stop` is requested.
  std::optional<KeyEvent> pop(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<KeyEvent> events_;
  bool closed_ = false;
};

enum class Verdict { Pass, Swallow };

// Linux input codes (X keycode minus 8) of the eight modifier keys.
std::optional<Modifiers> modifier_for_code(uint32_t code);
// The layout's level-3 key (AltGr) may sit on any code: the German layout has it on the
// right Alt and on code 84 (X key code 92), which XTest typing presses; the level-3 options
// move it elsewhere.
inline constexpr uint32_t kIsoLevel3Shift = 0xfe03;
// The modifier an input is: the eight modifier keys by their code, and a level-3 key on any
// other code as the right Alt, the hotkeys' AltGr.
std::optional<Modifiers> modifier_for_key(uint32_t code, uint32_t keysym);
// The key of an input code; letters and digits follow the layout's keysym when it has one,
// punctuation keeps its position whatever the layout prints on it.
std::optional<Key> key_for_code(uint32_t code, uint32_t keysym);
// Physical modifier set from a pressed-code test; with each code's keysym, a held level-3
// key counts wherever the layout put it.
Modifiers modifiers_held(const std::function<bool(uint32_t code)>& pressed,
                         const std::function<uint32_t(uint32_t code)>& keysym = {});

class HookCore {
 public:
  // When an input happened, on the steady clock; none: when the hook takes it in.
  using At = std::optional<std::chrono::steady_clock::time_point>;
  HookCore(std::shared_ptr<BlockingSet> blocking, std::shared_ptr<EventQueue> queue)
      : blocking_(std::move(blocking)), queue_(std::move(queue)) {}

  // `physical` is asked only when the rules need the held keys (before ordinary keys and
  // buttons). The events an input queues carry `at`.
  Verdict key(uint32_t code, uint32_t keysym, bool down, const std::function<Modifiers()>& physical, At at = {});
  // X button numbers: 1 left, 2 middle, 3 right, 8 and 9 the side buttons; others ignored.
  Verdict button(uint32_t button, bool down, const std::function<Modifiers()>& physical, At at = {});
  // Releases tracked modifiers no longer held (queued, in a fixed order) and adopts held
  // ones silently.
  void resync(Modifiers physical, At at = {});
  // Whether the set holds a hotkey for these modifiers and key.
  bool blocks(Modifiers modifiers, std::optional<Key> key) const;
  Modifiers tracked() const { return modifiers_; }
  // The hook's thread has ended: the consumer sees the queue end once drained.
  void closed() { queue_->close(); }

 private:
  Verdict modifier(Modifiers bit, bool down, At at);
  Verdict ordinary(std::optional<Key> key, bool down, At at);
  void push(KeyEvent event, At at);

  std::shared_ptr<BlockingSet> blocking_;
  std::shared_ptr<EventQueue> queue_;
  Modifiers modifiers_ = 0;
};

}  // namespace murvelle::keys
