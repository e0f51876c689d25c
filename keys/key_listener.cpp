/*
 * Ties a platform hook to the event queue: create builds the queue and the core, hands the core to
 * the hook factory, and reports hook failures as Platform errors.
 */
#include "keys/key_listener.hpp"

namespace murvelle::keys {

HotkeyResult<std::unique_ptr<KeyListener>> KeyListener::create(const platform::KeyHookFactory& hooks,
                                                               std::shared_ptr<BlockingSet> blocking) {
  std::unique_ptr<KeyListener> listener(new KeyListener());
  listener->queue_ = std::make_shared<EventQueue>();
  // The core and the listener share one queue: the core pushes what recv, recv_timeout and
  // try_recv pop.
  auto core = std::make_shared<HookCore>(std::move(blocking), listener->queue_);
  if (!hooks) return tl::unexpected(HotkeyError{HotkeyErrorKind::Platform, "no key hook in this build"});
  auto hook = hooks(core);
  if (!hook) return tl::unexpected(HotkeyError{HotkeyErrorKind::Platform, hook.error()});
  listener->hook_ = std::move(*hook);
  return listener;
}

KeyListener::~KeyListener() { hook_.reset(); }

HotkeyResult<void> KeyListener::grab(const Hotkey& hotkey) {
  if (auto r = hook_->grab(hotkey); !r) return tl::unexpected(HotkeyError{HotkeyErrorKind::Platform, r.error()});
  return {};
}

void KeyListener::ungrab(const Hotkey& hotkey) { hook_->ungrab(hotkey); }

}  // namespace murvelle::keys
