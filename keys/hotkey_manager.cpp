/*
 * Turns the listener's key events into Pressed and Released events for whole hotkeys. Registration
 * updates the registry under its mutex and keeps the blocking set and the hook's grabs in step;
 * the event thread matches key events against that registry and queues the results for try_recv.
 * Locks nest registry first, then blocking set or output, so new code must not take the registry
 * mutex while holding either.
 */
#include "keys/hotkey_manager.hpp"

#include <vector>

namespace murvelle::keys {

HotkeyResult<std::unique_ptr<HotkeyManager>> HotkeyManager::create(const platform::KeyHookFactory& hooks,
                                                                   std::function<void()> on_events) {
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  m->blocking_ = std::make_shared<BlockingSet>();
  auto listener = KeyListener::create(hooks, m->blocking_);
  if (!listener) return tl::unexpected(listener.error());
  m->registry_ = std::make_shared<Registry>();
  m->out_ = std::make_shared<Output>();
  m->listener_ = std::shared_ptr<KeyListener>(std::move(*listener));
  m->thread_ = std::jthread(event_thread, m->listener_, m->registry_, m->out_, std::move(on_events));
  return m;
}

HotkeyManager::~HotkeyManager() {
  thread_.request_stop();
  // Must not run on the event thread, for instance from on_events, because a thread cannot join
  // itself. The thread is not joinable when create returned early on a listener error.
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

HotkeyResult<HotkeyId> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(registry_->mutex);
  for (const auto& [id, h] : registry_->hotkeys) {
    // Only an equal hotkey is refused here: ctrl+space and lctrl+space differ in their modifiers,
    // so both pass this check.
    if (h == hotkey)
      return tl::unexpected(HotkeyError{HotkeyErrorKind::AlreadyRegistered,
                                        hotkey_text(hotkey) + " (id: " + hotkey_id_text(id) + ")"});
  }
  // The grab comes first: a combination another client holds must fail here, not fire and
  // reach the focused window as well.
  if (auto g = listener_->grab(hotkey); !g) return tl::unexpected(g.error());
  HotkeyId id = registry_->next_id++;
  registry_->hotkeys.emplace(id, hotkey);
  {
    std::lock_guard block(blocking_->mutex);
    blocking_->hotkeys.insert(hotkey);
  }
  return id;
}

HotkeyResult<void> HotkeyManager::unregister_hotkey(HotkeyId id) {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->hotkeys.find(id);
  if (it == registry_->hotkeys.end())
    return tl::unexpected(HotkeyError{HotkeyErrorKind::HotkeyNotFound, hotkey_id_text(id)});
  Hotkey hotkey = it->second;
  registry_->hotkeys.erase(it);
  // Dropped together with the hotkey, under one lock, so that event_thread's lookup with at(id)
  // cannot throw on a pressed id.
  registry_->pressed.erase(id);
  {
    std::lock_guard block(blocking_->mutex);
    blocking_->hotkeys.erase(hotkey);
  }
  listener_->ungrab(hotkey);
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
  std::lock_guard lock(out_->mutex);
  if (out_->events.empty()) return std::nullopt;
  HotkeyEvent e = out_->events.front();
  out_->events.pop_front();
  return e;
}

void HotkeyManager::event_thread(std::stop_token stop, std::shared_ptr<KeyListener> listener,
                                 std::shared_ptr<Registry> registry, std::shared_ptr<Output> out,
                                 std::function<void()> on_events) {
  while (!stop.stop_requested()) {
    auto next = listener->recv(stop);
    if (!next) break;  // stopped, or the hook has ended
    const KeyEvent& e = *next;
    const auto at = e.at;
    std::vector<HotkeyEvent> produced;
    std::unique_lock lock(registry->mutex);
    if (e.is_key_down) {
      for (const auto& [id, h] : registry->hotkeys) {
        if (registry->pressed.count(id)) continue;
        if (h.key == e.key && modifiers_match(h.modifiers, e.modifiers)) produced.push_back({id, HotkeyState::Pressed, at});
      }
      for (const auto& p : produced) registry->pressed.insert(p.id);
    } else {
      for (HotkeyId id : registry->pressed) {
        const Hotkey& h = registry->hotkeys.at(id);
        // A key release ends the hotkeys on that key whatever the modifiers; a modifier release
        // ends those whose modifiers no longer match. For ctrl+space, letting go of Ctrl first
        // gives Released, and the later Space release finds nothing pressed.
        bool released = e.key ? h.key == e.key : !modifiers_match(h.modifiers, e.modifiers);
        if (released) produced.push_back({id, HotkeyState::Released, at});
      }
      for (const auto& p : produced) registry->pressed.erase(p.id);
    }
    if (produced.empty()) continue;
    {
      std::lock_guard o(out->mutex);
      for (const auto& p : produced) out->events.push_back(p);
    }
    // Unlocked before the callback, since on_events may call register_hotkey or unregister_hotkey,
    // which lock this non-recursive mutex.
    lock.unlock();
    if (on_events) on_events();
  }
}

}  // namespace murvelle::keys
