#pragma once
// The set-up hook: runs once on the main thread when the event loop has started.
#include "cli/cli.hpp"
#include "platform/shell.hpp"

namespace murvelle::setup {

// The main window's creation attributes.
platform::WindowOptions main_window_options();

// The long-lived managers of a desktop run, then the tray icon, launch at login and the
// hidden overlay. A manager that cannot be built ends the start with its message.
Result<void> initialize_core(platform::Shell& app);

Result<void> setup_app(platform::Shell& app, const cli::CliArgs& args, bool headless);

}  // namespace murvelle::setup
