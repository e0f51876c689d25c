#pragma once
// The "shell_shortcuts" implementation: bindings as whole combinations claimed through the
// desktop's global-shortcut service.
#include <string_view>

#include "platform/shell.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::shortcut::shell_impl {

Result<void> validate_shortcut(std::string_view text);
Result<void> register_shortcut(platform::Shell& app, const settings::ShortcutBinding& binding);
Result<void> unregister_shortcut(platform::Shell& app, const settings::ShortcutBinding& binding);
void init_shortcuts(platform::Shell& app);

}  // namespace murvelle::shortcut::shell_impl
