#pragma once
// The main window and tray-visibility operations, and the window-event handler.
#include "platform/shell.hpp"
#include "settings/theme.hpp"

namespace murvelle::window {

inline constexpr const char* kMainWindowLabel = "main";

// Close requests hide the window instead of closing it, except that the main window's close
// ends the program while no tray item is shown (nothing else could bring it back or quit);
// theme changes refresh the tray.
void on_window_event(platform::Shell& app, platform::Window& window,
                     const platform::WindowEvent& event);
void show_main_window(platform::Shell& app);
void set_tray_visibility(platform::Shell& app, bool visible);
// A tray item exists, is not hidden by the settings or --no-tray, and a StatusNotifier host
// shows it.
bool tray_item_shown(platform::Shell& app);
void apply_window_theme(platform::Shell& app, settings::Theme theme);

}  // namespace murvelle::window
