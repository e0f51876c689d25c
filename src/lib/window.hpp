#pragma once
// The main window and tray-visibility operations, and the window-event handler.
#include "platform/shell.hpp"
#include "settings/theme.hpp"

namespace murvelle::window {

inline constexpr const char* kMainWindowLabel = "main";

// Close requests hide the window instead of closing it; theme changes refresh the tray.
void on_window_event(platform::Shell& app, platform::Window& window,
                     const platform::WindowEvent& event);
void show_main_window(platform::Shell& app);
void set_tray_visibility(platform::Shell& app, bool visible);
void apply_window_theme(platform::Shell& app, settings::Theme theme);

}  // namespace murvelle::window
