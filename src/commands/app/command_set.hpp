#pragma once
// Every command handler this build has, registered on one dispatcher. Commands whose
// subsystem is not built keep no handler: they read their arguments, then answer that they
// are not available.
#include "commands/app/app_commands.hpp"
#include "ipc/dispatcher.hpp"

namespace murvelle::commands {

// The shared managers that commands name, made resolvable by their parameter keys.
void register_command_state(ipc::Dispatcher& dispatcher);

// The application, audio and model commands.
Result<void> register_builtin_commands(ipc::Dispatcher& dispatcher, app::AppHooks hooks);

}  // namespace murvelle::commands
