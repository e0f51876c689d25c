#pragma once
// The recording overlay: a small transparent window on top of everything, never focused,
// centred at the top or bottom of the monitor under the mouse cursor while a dictation runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/monitors.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"

namespace murvelle::overlay {

inline constexpr const char* kLogTarget = "murvelle_lib::overlay";
inline constexpr const char* kOverlayLabel = "recording_overlay";
inline constexpr std::chrono::milliseconds kHideDelay{300};

struct OverlaySize {
  double width = 0, height = 0;  // logical pixels
  bool operator==(const OverlaySize&) const = default;
};
// Only the exact text "streaming" is the large size.
OverlaySize overlay_size(std::string_view mode);

struct OverlayRect {
  int32_t x = 0, y = 0, width = 0, height = 0;  // physical pixels
  bool operator==(const OverlayRect&) const = default;
};
// Centred on the whole monitor, 4 logical pixels below its top or 40 above its bottom.
OverlayRect place_overlay(const platform::MonitorInfo& monitor, double width, double height,
                          settings::OverlayPosition position);
// The first monitor that holds the cursor (half-open on the right and bottom), else the primary.
std::optional<platform::MonitorInfo> choose_monitor(const std::vector<platform::MonitorInfo>& monitors,
                                                    const std::optional<platform::MonitorInfo>& primary,
                                                    std::optional<std::pair<int32_t, int32_t>> cursor);

// Shared by the overlay's operations; created with the window.
class OverlayState {
 public:
  OverlayState(std::weak_ptr<platform::Shell> app);
  ~OverlayState();
  OverlayState(const OverlayState&) = delete;
  OverlayState& operator=(const OverlayState&) = delete;

  // Every show and hide takes the next number; a delayed hide acts only while its number
  // is still the newest, so a show after a hide keeps the window up.
  std::atomic<uint64_t> generation{0};
  bool streaming = false;  // main thread only

  // Hides the window `delay` from now. With `then_fade`, the page first hears "hide-overlay"
  // and the window goes kHideDelay later, as after hide_recording_overlay.
  void schedule_hide(uint64_t generation, std::chrono::milliseconds delay = kHideDelay, bool then_fade = false);
  // Waits until every scheduled hide has been handed to the main thread (tests).
  void wait_hides_posted();

 private:
  std::weak_ptr<platform::Shell> app_;
  std::mutex mutex_;
  std::condition_variable cv_;
  struct Hide {
    std::chrono::steady_clock::time_point due;
    uint64_t generation;
    bool then_fade;
  };
  std::deque<Hide> hides_;  // by due time
  bool stop_ = false;
  bool posting_ = false;
  std::thread timer_;
};

// Monitor of the cursor through the input simulator, else the primary one.
std::optional<platform::MonitorInfo> monitor_with_cursor(platform::Shell& app);
// Places `window` for a logical size; the failure texts are the ones the callers log.
Result<void> position_recording_overlay(platform::Shell& app, platform::Window& window, double width,
                                        double height);

// Once at start-up: the hidden window, unless no monitor can be found.
void create_recording_overlay(platform::Shell& app);
// Main thread: places, shows and announces "show-overlay" with the mode.
void show_recording_overlay(platform::Shell& app, const std::string& mode);
// Any thread: the page hears "hide-overlay" now, the window goes 300 ms later.
void hide_recording_overlay(platform::Shell& app);
// Any thread: places the window again for the last shown mode; never shows it.
void update_overlay_position(platform::Shell& app);
// Re-places the window whenever the monitor layout changes.
void watch_monitor_changes(platform::Shell& app);
// Any thread: shows the overlay in `mode` on the main thread unless the overlay style is none.
void show_overlay_state(platform::Shell& app, const std::string& mode);
// Any thread: the number of a show asked for now. Main thread: shows `mode` for it only while
// no newer show or hide has been asked for, so a state posted before a hide never shows after it.
uint64_t request_overlay_show(platform::Shell& app);
void show_requested_overlay(platform::Shell& app, const std::string& mode, uint64_t ticket);
// Any thread: shows a short notice in `mode` for `hold`, then hides as hide_recording_overlay
// does; a show or hide meanwhile wins. Nothing when the overlay style is none.
void show_overlay_notice(platform::Shell& app, const std::string& mode, std::chrono::milliseconds hold);

}  // namespace murvelle::overlay
