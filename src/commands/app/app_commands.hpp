#pragma once
// The commands about the application itself: folders, settings replies, the log level,
// the update check, the main window, and the answers that are constant on this platform.
#include <functional>

#include "ipc/dispatcher.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"

namespace murvelle::commands::app {

// Operations of the start-up library that these commands call; empty ones make their
// command answer that it is not available in this build.
struct AppHooks {
  std::function<void(platform::Shell&)> show_main_window;
  std::function<void(platform::Shell&)> cancel_current_operation;
};

// The label of the overlay window, whose settings reply carries no API key.
inline constexpr const char* kOverlayWindowLabel = "recording_overlay";

// The AppSettings reply with every API key blanked (the overlay page never needs one).
void blank_api_keys(platform::Json& settings);

// Sets the file log's level from a stored level (trace 5 … error 1).
void apply_file_log_level(settings::LogLevel level);

// Folders are opened by the platform::Opener the shell manages, else by GIO's default handler.
Result<void> register_app_commands(ipc::Dispatcher& dispatcher, AppHooks hooks);

}  // namespace murvelle::commands::app
