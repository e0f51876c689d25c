#pragma once
// What a shortcut binding does. The coordinator calls the dictation bindings' actions; the
// shortcut handler calls the others' directly. Implementations hold no changing state and
// may be called from any thread.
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

}  // namespace murvelle::actions
