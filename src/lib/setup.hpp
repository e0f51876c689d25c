#pragma once
// The set-up hook: runs once on the main thread when the event loop has started.
#include "cli/cli.hpp"
#include "platform/shell.hpp"

namespace murvelle::setup {

// The main window's creation attributes.
platform::WindowOptions main_window_options();

Result<void> setup_app(platform::Shell& app, const cli::CliArgs& args, bool headless);

}  // namespace murvelle::setup
