#pragma once
// The desktop's global-shortcut service: whole key combinations claimed for the program,
// with a call-back on press and release. Registration happens on the service's own thread;
// the caller waits for the outcome.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace murvelle::platform {

// Modifier bits of a shortcut value.
inline constexpr uint32_t kShortcutShift = 1, kShortcutControl = 2, kShortcutAlt = 4, kShortcutSuper = 8;
// The key right of the space bar with what it sets on this layout: AltGr (Level 3) where the
// layout has one, else the right Alt.
inline constexpr uint32_t kShortcutAltGr = 16;

struct ShortcutValue {
  uint32_t modifiers = 0;
  uint32_t key = 0;  // keys::Key as a number
  uint32_t id = 0;   // derived from modifiers and key
  bool operator==(const ShortcutValue&) const = default;
};

enum class ShortcutState { Pressed, Released };
// `at`: when the key went down or up, on the steady clock (the handler may run later).
using ShortcutHandler =
    std::function<void(const ShortcutValue&, ShortcutState, std::chrono::steady_clock::time_point at)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Modifier words shift, ctrl/control, alt/option, super/cmd/command/win/windows/meta and
  // one key word of the key listener's grammar (no side-specific or mouse words).
  virtual Result<ShortcutValue> parse(std::string_view text) const;
  // "shift+control+alt+super+<Key>", e.g. "control+Space".
  virtual std::string text_form(const ShortcutValue& value) const;
  virtual Result<void> register_shortcut(const ShortcutValue& value, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const ShortcutValue& value) = 0;
};

}  // namespace murvelle::platform
