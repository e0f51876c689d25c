#pragma once
// What the tray's entries do, and the tray's creation at start-up.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "tray/tray.hpp"

namespace murvelle::tray {

inline constexpr const char* kActionsTarget = "murvelle_lib";

// Owns the model-switch threads started from the menu, joined when the program ends.
class TraySwitchThreads {
 public:
  ~TraySwitchThreads();
  void start(std::function<void()> work);
  size_t started() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Main thread: the chosen entry's id. Unknown ids are ignored.
void handle_tray_menu_event(platform::Shell& app, const std::string& id);
// Main thread: a left click's release or a left double click shows the main window.
void on_tray_icon_event(platform::Shell& app, const platform::TrayIconEvent& event);
// Refreshes the tray on every "model-state-changed".
void on_model_state_changed(const platform::AppHandle& app);
// The newest completed transcript onto the clipboard, as stored.
void copy_last_transcript(platform::Shell& app);

// The snapshot sources of the running program: the registered model and transcription
// managers; the theme from the desktop portal, else from the main window.
TraySources desktop_tray_sources(platform::Shell& app, std::filesystem::path resource_dir);

using TrayFactory = std::function<Result<std::shared_ptr<platform::TrayIcon>>(platform::TrayOptions)>;
// Registers the tray state, creates the icon with the idle picture of the theme, registers
// it, asks for the first menu and refreshes on every "model-state-changed" and every change
// of the downloaded models. A tray that cannot be made is logged; the run goes on.
// Fails only when the idle icon file cannot be read.
Result<void> create_tray_icon(platform::Shell& app, TraySources sources, const TrayFactory& factory);

}  // namespace murvelle::tray
