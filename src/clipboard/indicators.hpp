#pragma once
// The dictation's indicators: the tray icon and the overlay, driven from the road.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace murvelle::clipboard {

enum class TrayState { Idle, Recording, Transcribing };

// The tray and overlay as the dictation road last set them. The calls drive the tray icon
// and the overlay window; without an overlay window made at start-up, only a page in a
// window of the overlay's label hears the state.
struct Indicators {
  std::mutex mutex;
  TrayState tray = TrayState::Idle;
  bool overlay_visible = false;
};
inline constexpr const char* kOverlayLabel = "recording_overlay";
// Any thread.
void change_tray_icon(platform::Shell& app, TrayState state);
// Main thread: places, maps and announces "show-overlay" with the mode.
void show_recording_overlay(platform::Shell& app, const std::string& mode);
// Any thread: the same, posted to the main thread; dropped there when a newer show or a hide
// was asked for meanwhile.
void post_overlay_state(platform::Shell& app, const std::string& mode);
// Any thread: "hide-overlay" now, the window goes 300 ms later.
void hide_recording_overlay(platform::Shell& app);
// Any thread: a short notice in `mode` after the dictation ended, hidden after `hold`.
void show_overlay_notice(platform::Shell& app, const std::string& mode, std::chrono::milliseconds hold);
std::shared_ptr<Indicators> indicators(platform::Shell& app);

}  // namespace murvelle::clipboard
