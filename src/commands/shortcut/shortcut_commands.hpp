#pragma once
// The shortcut commands of the web UI: bindings, the keyboard implementation, key recording,
// keyboard diagnostics and the start-up of the shortcuts.
#include "ipc/dispatcher.hpp"
#include "platform/shell.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::commands {

Result<void> register_shortcut_commands(ipc::Dispatcher& dispatcher);

// For other commands that add or drop a binding (post-processing): through the active
// keyboard implementation.
Result<void> register_shortcut(platform::Shell& app, settings::ShortcutBinding binding);
Result<void> unregister_shortcut(platform::Shell& app, settings::ShortcutBinding binding);

// The constant answer of the secure-input status command.
platform::Json secure_input_status();

}  // namespace murvelle::commands
