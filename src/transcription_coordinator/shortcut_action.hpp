#pragma once
// What a shortcut binding does. The coordinator calls the dictation bindings' actions; the
// shortcut handler calls the others' directly. Implementations hold no changing state and
// may be called from any thread.
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace murvelle::actions {

class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  // `shortcut` is the combination as it fired ("ctrl+space"), or "CLI" for a forwarded toggle.
  virtual void start(const platform::AppHandle& app, const std::string& binding_id,
                     const std::string& shortcut) = 0;
  virtual void stop(const platform::AppHandle& app, const std::string& binding_id,
                    const std::string& shortcut) = 0;
};

// The action table as managed state, so that the shortcut layer reaches the actions without
// linking them (they link the shortcut layer for the cancel key).
struct ActionTable {
  std::function<std::shared_ptr<ShortcutAction>(const std::string& binding_id)> find;
};

}  // namespace murvelle::actions
