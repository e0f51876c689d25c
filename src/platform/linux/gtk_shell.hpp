#pragma once
// The shell on GTK 3 and WebKitGTK 4.1.
//
// Threads: make_gtk_shell() and run() belong to the process's main thread, which then
// runs the GTK main loop. post(), exit(), emit() and every Window operation may be called
// from any thread. Window operations run directly when called on the main thread;
// elsewhere they are posted to the main loop and the caller waits for the answer for at
// most kMainThreadTimeout, after which the call fails (so a caller never hangs on a
// loop that is blocked or no longer running).
//
// Bridge: replies and events are evaluated in the page; an event sent before the page
// has registered its listeners is not kept for later. Replies never reach a page that was
// reloaded or navigated after the call. Calls from pages outside the asset scheme are
// rejected before any handler sees them.
//
// Theme: GTK 3 has one light/dark preference per process, so set_theme on any window
// applies to every window of the program; nullopt goes back to the system preference.
// ThemeChanged reports switches of the desktop's preference, not the program's own choice.
//
// Automation: with MURVELLE_AUTOMATION=1 in the environment the web views are created
// under automation control and a WebDriver session gets the "main" window's view.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace murvelle::platform {

// The title and headline of the message box that shows a fatal start error.
inline constexpr const char* kFatalErrorTitle = "Murvelle could not start";

struct GtkShellOptions {
  std::string identifier;    // names the per-user folders and the program class
  std::string product_name;  // application name shown by the desktop
  // Default window icons, each side x side RGBA, straight alpha, rows top to bottom; the
  // window manager is handed all of them and picks the size it shows.
  struct WindowIcon {
    uint32_t side = 0;
    std::vector<uint8_t> rgba;
  };
  std::vector<WindowIcon> window_icons;
  // No display is opened: the loop runs, windows cannot be created.
  bool headless = false;
};

inline constexpr std::chrono::milliseconds kMainThreadTimeout{5000};

std::shared_ptr<Shell> make_gtk_shell(GtkShellOptions options);

}  // namespace murvelle::platform
