#pragma once
// Key hooks without a display: a test types keys into every live hook, sees what the focused
// window would have received, and can make grabs fail as if another client held them.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keys/listener_core.hpp"
#include "platform/key_hook.hpp"

namespace murvelle::platform {

class FakeKeyHooks : public std::enable_shared_from_this<FakeKeyHooks> {
 public:
  struct Delivered {
    uint32_t code;
    bool down;
    bool operator==(const Delivered&) const = default;
  };

  KeyHookFactory factory();
  // The next hook start fails with this text.
  void fail_next_start(std::string error);
  // Grabs of this hotkey are refused, as when another client holds it.
  void refuse(const keys::Hotkey& hotkey);

  // A key (input code) or button as the system sees it; every live hook observes it, and it
  // reaches the focused window unless a hook holding a grab for it swallows it. `at`: the
  // input's own time, as a display server stamps it (none: the hook has no time of it).
  void key(uint32_t code, bool down, uint32_t keysym = 0, keys::HookCore::At at = std::nullopt);
  void tap(uint32_t code, uint32_t keysym = 0) { key(code, true, keysym); key(code, false, keysym); }
  void button(uint32_t button, bool down);

  std::vector<Delivered> delivered();
  std::vector<keys::Hotkey> grabs();
  size_t live_hooks();

 private:
  class Hook;
  friend class Hook;
  std::mutex mutex_;
  std::vector<Hook*> hooks_;
  std::set<uint32_t> held_;
  std::vector<Delivered> delivered_;
  std::vector<keys::Hotkey> refused_;
  std::string fail_next_;
};

}  // namespace murvelle::platform
