#pragma once
// The system-wide key hook under the key listener: it observes every key and button of the
// session on a thread of its own, feeds the listener's rules (keys::HookCore) and swallows
// what they block. Blocking works by grabbing exactly the blocking hotkeys; a grab that the
// system refuses is reported to its requester.
#include <functional>
#include <memory>
#include <string>

#include "keys/hotkey.hpp"
#include "keys/listener_core.hpp"
#include "platform/own_input.hpp"
#include "utils/result.hpp"

namespace murvelle::platform {

class KeyHook {
 public:
  // Stops the hook's thread and waits for it; the core's queue is then closed.
  virtual ~KeyHook() = default;
  // Claims the hotkey's completing input for swallowing; waits for the hook's thread.
  virtual Result<void> grab(const keys::Hotkey& hotkey) = 0;
  virtual void ungrab(const keys::Hotkey& hotkey) = 0;
};

// Starts a hook that drives `core` from its own thread, or says why none can run.
using KeyHookFactory =
    std::function<Result<std::unique_ptr<KeyHook>>(std::shared_ptr<keys::HookCore> core)>;

// X11: XInput2 raw events for observation, synchronous passive grabs for swallowing, on an
// own connection to $DISPLAY. Presses that went out as `own` input never reach the rules.
Result<std::unique_ptr<KeyHook>> start_x11_key_hook(std::shared_ptr<keys::HookCore> core,
                                                    std::shared_ptr<const OwnInput> own = nullptr);

}  // namespace murvelle::platform
