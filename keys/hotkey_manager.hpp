#pragma once
// The registered hotkeys of the key-hook implementation, turned from the listener's raw key
// events into presses and releases of whole hotkeys. Every registered hotkey is also blocking:
// the listener swallows its completing input.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "keys/hotkey.hpp"
#include "keys/key_listener.hpp"
#include "keys/listener_core.hpp"

namespace murvelle::keys {

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id = 0;
  HotkeyState state = HotkeyState::Pressed;
  // When the input happened (as the key hook reports it): the hook and the reader may take
  // a while to get to it, and a bounce is measured between the presses themselves.
  std::chrono::steady_clock::time_point at{};
  bool operator==(const HotkeyEvent& o) const { return id == o.id && state == o.state; }
};

class HotkeyManager {
 public:
  // `on_events` runs on the event thread each time it has queued events, after they are
  // queued: the owner can sleep until then instead of polling try_recv.
  static HotkeyResult<std::unique_ptr<HotkeyManager>> create(const platform::KeyHookFactory& hooks,
                                                             std::function<void()> on_events = {});
  // Stops the event thread (joined), which stops the listener.
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Ids count from 0 and are never reused; a refused registration takes none. A grab the
  // system refuses (another client holds the combination) is a Platform error.
  HotkeyResult<HotkeyId> register_hotkey(const Hotkey& hotkey);
  HotkeyResult<void> unregister_hotkey(HotkeyId id);
  std::optional<HotkeyEvent> try_recv();

 private:
  struct Registry {
    std::mutex mutex;
    std::map<HotkeyId, Hotkey> hotkeys;
    std::set<HotkeyId> pressed;
    HotkeyId next_id = 0;
  };
  struct Output {
    std::mutex mutex;
    std::deque<HotkeyEvent> events;
  };
  HotkeyManager() = default;
  static void event_thread(std::stop_token stop, std::shared_ptr<KeyListener> listener,
                           std::shared_ptr<Registry> registry, std::shared_ptr<Output> out,
                           std::function<void()> on_events);

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<BlockingSet> blocking_;
  std::shared_ptr<Output> out_;
  // Shared with the event thread; it outlives that thread so late grabs stay safe.
  std::shared_ptr<KeyListener> listener_;
  // Sleeps on the listener's queue; a stop request wakes it.
  std::jthread thread_;
};

}  // namespace murvelle::keys
