/*
 * Keeps registered shortcuts in a table by id and runs their handlers when a test fires them. The
 * mutex guards the table and the refused list, but is released before a handler runs.
 */
#include "platform/fake/fake_global_shortcuts.hpp"

#include <algorithm>

namespace murvelle::platform {

Result<void> FakeGlobalShortcuts::register_shortcut(const ShortcutValue& value, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  // Checked before the table is touched, so refusing a value that is already registered leaves its
  // handler in place.
  if (std::find(refused_.begin(), refused_.end(), value) != refused_.end())
    return fail("X error BadAccess (attempt to access private resource denied)");
  // Registering an id again replaces its handler.
  table_[value.id] = {value, std::move(handler)};
  return {};
}

Result<void> FakeGlobalShortcuts::unregister_shortcut(const ShortcutValue& value) {
  std::lock_guard lock(mutex_);
  if (!table_.erase(value.id)) return fail("shortcut is not registered");
  return {};
}

void FakeGlobalShortcuts::refuse(const ShortcutValue& value) {
  std::lock_guard lock(mutex_);
  refused_.push_back(value);
}

bool FakeGlobalShortcuts::fire(const ShortcutValue& value, ShortcutState state,
                               std::optional<std::chrono::steady_clock::time_point> at) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = table_.find(value.id);
    if (it == table_.end()) return false;
    // Copied out so that the handler can register or unregister shortcuts, even its own, while it
    // runs.
    handler = it->second.second;
  }
  handler(value, state, at.value_or(std::chrono::steady_clock::now()));
  return true;
}

std::vector<ShortcutValue> FakeGlobalShortcuts::registered() {
  std::lock_guard lock(mutex_);
  std::vector<ShortcutValue> out;
  for (auto& [id, e] : table_) out.push_back(e.first);
  return out;
}

}  // namespace murvelle::platform
