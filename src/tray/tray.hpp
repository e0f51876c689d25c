#pragma once
// The tray icon kept in step with dictation, settings and models. Any thread asks for an
// update; the wanted state (a snapshot) is computed away from the main thread, only the
// newest is kept, and at most one apply waits on the main thread, which changes only what
// differs from what the tray shows.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "tray_icon/tray_icon.hpp"

namespace murvelle::tray {

inline constexpr const char* kLogTarget = "murvelle_lib::tray";
inline constexpr const char* kVersionLine = "Murvelle v1.1.1";

struct TrayModel {
  std::string id, name;
  bool runnable = true;  // this build can transcribe with it
  bool operator==(const TrayModel&) const = default;
};

// Everything the menu depends on.
struct TrayMenuState {
  std::string selected_model;
  std::vector<TrayModel> models;  // downloaded: those this build runs first, each part by name
  std::string app_language;
  bool busy = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  bool operator==(const TrayMenuState&) const = default;
};

struct TraySnapshot {
  TrayMenuState menu;
  std::string icon_path;  // one of the six, relative to the resource folder
};

// Where a snapshot's facts come from. Set once by start-up; tests give their own.
struct TraySources {
  // Downloaded or not, in the model manager's display order: (id, name, downloaded).
  std::function<std::vector<std::pair<TrayModel, bool>>()> models;
  std::function<bool()> model_loaded;
  // The OS's own surfaces are light; nullopt when the desktop does not say.
  std::function<std::optional<bool>()> os_light_theme;
  // The main window's theme is light; nullopt without a main window.
  std::function<std::optional<bool>()> window_light_theme;
  // The folder that holds resources/.
  std::filesystem::path resource_dir;
};

class TraySyncState {
 public:
  explicit TraySyncState(TraySources sources);
  ~TraySyncState();
  TraySyncState(const TraySyncState&) = delete;
  TraySyncState& operator=(const TraySyncState&) = delete;

  const TraySources& sources() const { return sources_; }

  // Fields below are guarded by mutex.
  std::mutex mutex;
  uint64_t request_seq = 0;
  TrayIconState icon_state = TrayIconState::Idle;
  std::optional<TraySnapshot> wanted;
  uint64_t wanted_request = 0;
  bool apply_pending = false;
  std::optional<TrayMenuState> applied_menu;
  std::optional<std::string> applied_icon;
  std::map<std::string, platform::TrayImage> icon_cache;

  // Requests made on the main thread finish on this worker, so that the main loop never
  // waits for the settings file or a manager's lock.
  void run_off_main(std::function<void()> work);
  // Waits until the worker has nothing left (tests, shutdown).
  void drain();

 private:
  const TraySources sources_;
  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<std::function<void()>> work_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};


// True when the OS shows its own surfaces light (the "_dark" icons are then used).
bool detect_system_theme(platform::Shell& app);
// The icon file of a state: "resources/tray_idle.png", or "..._dark.png" on a light theme.
std::string icon_path_for(TrayIconState state, bool light_theme);
// The wanted state for `state`, built on the calling thread.
TraySnapshot build_tray_snapshot(platform::Shell& app, const TraySyncState& sync, TrayIconState state);

// Main thread: brings the tray icon to the wanted snapshot.
void apply_tray_state(platform::Shell& app);
// The menu of a snapshot's menu state, through the icon's builders.
Result<platform::TrayMenu> build_tray_menu(platform::TrayIcon& icon, const TrayMenuState& state);

// Reads and decodes a PNG into RGBA.
Result<platform::TrayImage> load_png_rgba(const std::filesystem::path& file);

}  // namespace murvelle::tray
