#pragma once
// Global shortcuts without a display: a test fires registered values and can refuse some,
// as when another client holds them.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace murvelle::platform {

class FakeGlobalShortcuts : public GlobalShortcuts {
 public:
  Result<void> register_shortcut(const ShortcutValue& value, ShortcutHandler handler) override;
  Result<void> unregister_shortcut(const ShortcutValue& value) override;

  void refuse(const ShortcutValue& value);
  // Runs the handler of a registered value, for a key that went down or up at `at` (none:
  // now); false when none is registered.
  bool fire(const ShortcutValue& value, ShortcutState state,
            std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  std::vector<ShortcutValue> registered();

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::pair<ShortcutValue, ShortcutHandler>> table_;
  std::vector<ShortcutValue> refused_;
};

}  // namespace murvelle::platform
