/*
 * Carries out window events and the show, hide and theme operations that the tray and the settings
 * ask for. Closing hides a window, unless it is the main one and tray_item_shown finds no tray to
 * bring it back, in which case the program exits. That answer combines the registered icon, its
 * host and the visibility flag that set_tray_visibility writes. Theme changes are passed to
 * tray::refresh_tray.
 */
#include "tray/window.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "platform/tray.hpp"
#include "tray/tray.hpp"

namespace murvelle::window {
namespace {

constexpr const char* kTarget = "murvelle_lib";

// What the last successful set_tray_visibility asked for.
struct TrayVisibility {
  // Starts as true, so an icon that has not been hidden counts as shown. Atomic, as it is read and
  // written without a lock.
  std::atomic<bool> visible{true};
};

// Debug form of a label list: ["main", "recording_overlay"].
std::string debug_list(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : labels[i]) {
      // Quotes and backslashes get a backslash, so a label a"b prints as "a\"b" and its end stays
      // clear.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

void on_window_event(platform::Shell& app, platform::Window& window,
                     const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
      // Comes before the branch, so the window is not closed by default on either path.
      event.prevent_default();
      if (window.label() == kMainWindowLabel && !tray_item_shown(app)) {
        logging::info(kTarget, "Main window closed without a tray icon; exiting");
        app.exit(0);
        break;
      }
      (void)window.hide();
      break;
    case platform::WindowEventKind::ThemeChanged:
      logging::info(kTarget, "Theme changed to: {}",
                    event.theme == platform::WindowTheme::Light ? "Light" : "Dark");
      tray::refresh_tray(app);
      break;
    default:
      break;
  }
}

void show_main_window(platform::Shell& app) {
  auto main = app.get_window(kMainWindowLabel);
  if (!main) {
    logging::error(kTarget, "Main window not found. Webview labels: {}",
                   debug_list(app.window_labels()));
    return;
  }
  // The three steps don't depend on each other's result: a failure is logged and the next is still
  // tried.
  if (auto r = main->unminimize(); !r)
    logging::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (auto r = main->show(); !r)
    logging::error(kTarget, "Failed to show webview window: {}", r.error());
  if (auto r = main->set_focus(); !r)
    logging::error(kTarget, "Failed to focus webview window: {}", r.error());
}

void set_tray_visibility(platform::Shell& app, bool visible) {
  constexpr const char* kTrayTarget = "murvelle_lib::tray";
  auto tray = app.try_state<platform::TrayIcon>();
  Result<void> r = tray ? tray->set_visible(visible) : fail("tray icon not created");
  // Recorded on success alone, so the flag keeps describing what the tray last accepted.
  if (r) {
    auto state = app.state_or_default<TrayVisibility>();
    state->visible.store(visible);
    logging::info(kTrayTarget, "Tray visibility set to: {}", visible);
  }
  else
    logging::error(kTrayTarget, "Failed to set tray visibility: {}", r.error());
}

bool tray_item_shown(platform::Shell& app) {
  auto tray = app.try_state<platform::TrayIcon>();
  if (!tray || !tray->host_available()) return false;
  auto state = app.try_state<TrayVisibility>();
  // No record means that no visibility change has succeeded yet, and the icon counts as visible.
  return !state || state->visible.load();
}

void apply_window_theme(platform::Shell& app, settings::Theme theme) {
  auto main = app.get_window(kMainWindowLabel);
  if (!main) return;
  // Stays empty for a setting other than Light or Dark, so no fixed theme is passed on.
  std::optional<platform::WindowTheme> mapped;
  if (theme == settings::Theme::Light) mapped = platform::WindowTheme::Light;
  if (theme == settings::Theme::Dark) mapped = platform::WindowTheme::Dark;
  if (auto r = main->set_theme(mapped); !r) {
    logging::warn("murvelle_lib::shortcut", "Failed to apply window theme: {}", r.error());
    return;
  }
  // Without a desktop preference the tray's icon set follows this window's theme.
  tray::refresh_tray(app);
}

}  // namespace murvelle::window
