#pragma once
// Synthetic keyboard input into whatever window has the focus.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "utils/result.hpp"

namespace murvelle::platform {

enum class SimKey { Control, Shift, Return, Tab, Meta, V, Insert };
enum class KeyDirection { Press, Release, Click };

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;
  virtual Result<void> key(SimKey key, KeyDirection direction) = 0;
  // Types the whole text in one batch: "\n" as Return, "\t" as Tab; a NUL fails before
  // anything is typed.
  virtual Result<void> text(const std::string& text) = 0;
  // Waits until the user holds no modifier key, at most `limit`; true when none is held.
  virtual bool wait_modifiers_released(std::chrono::milliseconds limit) = 0;
  // Waits until the user holds no key other than a modifier, at most `limit`; true when none
  // is held. A held key keeps the grab it set off, and that grab takes synthetic keys.
  virtual bool wait_keys_released(std::chrono::milliseconds limit) = 0;
  // The mouse cursor in physical screen pixels (x, y).
  virtual Result<std::pair<int32_t, int32_t>> cursor_position() { return fail("the cursor position cannot be read"); }
};

}  // namespace murvelle::platform
