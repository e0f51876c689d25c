/*
 * Sizes, places, shows and hides the overlay window, and keeps a delayed hide or a late show from
 * undoing a newer request. Shows and hides draw a number from OverlayState::generation on the
 * asking thread; work that runs later on the main thread first compares its number with the
 * current one and drops out when it is stale. Placement runs from the cursor's monitor through the
 * arithmetic of place_overlay to the window's physical bounds. Delayed hides wait on one timer
 * thread, which only posts them and never touches the window itself. create_recording_overlay has
 * to come first, because without its state and window the later calls show and hide nothing.
 */
#include "overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "input_state/input_state.hpp"
#include "lib/logging.hpp"
#include "lib/portable.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::overlay {
namespace {

// Converting a double outside the int32 range is undefined behaviour, so NaN becomes 0 and values
// past either end saturate before the cast.
int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

std::string shortest(double v) { return fmt::format("{}", v); }

std::string millis(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) d = {};
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

OverlaySize overlay_size(std::string_view mode) {
  if (mode == "streaming") return {400, 120};
  return {256, 46};
}

// A 1920x1080 monitor at 0,0 with scale 1.5 and a logical 256x46 at the bottom gives 384x69
// physical pixels, y = 1080 - 69 - 60 = 951 and x = (1920 - 384) / 2 = 768.
OverlayRect place_overlay(const platform::MonitorInfo& m, double width, double height,
                          settings::OverlayPosition position) {
  const double s = m.scale;
  OverlayRect r;
  // The size is rounded first because the bottom edge and the centring subtract the final pixel
  // size. It never drops below 1, and fmax also picks 1 over NaN, so the later cast to unsigned
  // cannot wrap.
  r.height = clamp_i32(std::fmax(std::round(height * s), 1.0));
  if (position == settings::OverlayPosition::Bottom)
    r.y = clamp_i32(std::round((static_cast<double>(m.y) + m.height - r.height) + (-40.0 * s)));
  else
    r.y = clamp_i32(std::round(4.0 * s + m.y));
  r.width = clamp_i32(std::fmax(std::round(width * s), 1.0));
  r.x = clamp_i32(std::round(static_cast<double>(m.x) + (static_cast<double>(m.width) - r.width) * 0.5));
  return r;
}

std::optional<platform::MonitorInfo> choose_monitor(const std::vector<platform::MonitorInfo>& monitors,
                                                    const std::optional<platform::MonitorInfo>& primary,
                                                    std::optional<std::pair<int32_t, int32_t>> cursor) {
  if (cursor) {
    // The sums are done in 64 bits because a monitor's origin plus its width may not fit in 32.
    // With two 1920-wide monitors side by side from 0, a cursor at x = 1920 belongs to the second.
    const int64_t cx = cursor->first, cy = cursor->second;
    for (const auto& m : monitors)
      if (m.x <= cx && cx < int64_t{m.x} + m.width && m.y <= cy && cy < int64_t{m.y} + m.height) return m;
  }
  return primary;
}

OverlayState::OverlayState(std::weak_ptr<platform::Shell> app) : app_(std::move(app)) {}

// Hides still waiting are dropped: the timer thread looks at stop_ after each wait and returns
// without posting them. The flag changes under the mutex so that the thread cannot miss it between
// testing its condition and going to sleep.
OverlayState::~OverlayState() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (!timer_.joinable()) return;
  if (timer_.get_id() == std::this_thread::get_id())
    timer_.detach();
  else
    timer_.join();
}

// Inserting before the first later entry keeps the queue sorted, and equal due times keep the
// order of the calls. The thread starts with the first hide, under the mutex, so two callers
// cannot both start one. After stop_ the request is ignored.
void OverlayState::schedule_hide(uint64_t gen, std::chrono::milliseconds delay, bool then_fade) {
  std::lock_guard lock(mutex_);
  if (stop_) return;
  const auto due = std::chrono::steady_clock::now() + delay;
  auto at = std::find_if(hides_.begin(), hides_.end(), [&](const Hide& h) { return h.due > due; });
  hides_.insert(at, Hide{due, gen, then_fade});
  if (!timer_.joinable()) {
    // One timer thread for all delayed hides, taken in the order they are due.
    timer_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (;;) {
        cv_.wait(lock, [this] { return stop_ || !hides_.empty(); });
        if (stop_) return;
        const auto due = hides_.front().due;
        // Only this thread removes entries, so the front stays; an earlier one may come first.
        if (cv_.wait_until(lock, due, [this, due] { return stop_ || hides_.front().due < due; })) {
          if (stop_) return;
          continue;
        }
        const Hide hide = hides_.front();
        hides_.pop_front();
        // Raised before the mutex is released, so wait_hides_posted does not take the emptied
        // queue for finished while the post is still under way.
        posting_ = true;
        auto app = app_.lock();
        // Posting happens without the mutex, because other threads may schedule meanwhile and the
        // posted callback can itself reach schedule_hide, which takes the same mutex.
        lock.unlock();
        if (app) {
          try {
            std::weak_ptr<platform::Shell> weak = app;
            app->post([weak, hide] {
              auto shell = weak.lock();
              if (!shell) return;
              auto state = shell->try_state<OverlayState>();
              // Compared when the callback runs, not when the hide came due, since a show may be
              // asked for in between. A hide numbered 7 does nothing once a show has taken 8.
              if (!state || state->generation.load() != hide.generation) return;
              // The fading case takes a fresh number and queues a second, plain hide, so the
              // window goes only after kHideDelay more.
              if (hide.then_fade)
                hide_recording_overlay(*shell);
              else if (auto window = shell->get_window(kOverlayLabel))
                (void)window->hide();
            });
          } catch (...) {
            // The loop is gone: nothing left to hide.
          }
        }
        app.reset();
        lock.lock();
        posting_ = false;
        cv_.notify_all();
      }
    });
  }
  cv_.notify_all();
}

// Handed over does not mean run: a fading hide queues its second entry only when its callback
// executes, so this can return before that entry exists. A stop also ends the wait.
void OverlayState::wait_hides_posted() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return stop_ || (hides_.empty() && !posting_); });
}

std::optional<platform::MonitorInfo> monitor_with_cursor(platform::Shell& app) {
  auto monitors = app.try_state<platform::Monitors>();
  if (!monitors) return std::nullopt;
  // Stays empty when there is no simulator or it cannot tell the position, and choose_monitor then
  // falls back to the primary monitor.
  std::optional<std::pair<int32_t, int32_t>> cursor;
  if (auto sim = app.try_state<clipboard::InputSimulatorState>()) {
    std::lock_guard lock(sim->mutex);
    if (sim->simulator)
      if (auto position = sim->simulator->cursor_position()) cursor = *position;
  }
  return choose_monitor(monitors->all(), monitors->primary(), cursor);
}

Result<void> position_recording_overlay(platform::Shell& app, platform::Window& window, double width,
                                        double height) {
  auto monitor = monitor_with_cursor(app);
  if (!monitor) return fail("failed to determine the monitor containing the cursor");
  // Loaded on every call, so a changed overlay position takes effect at the next placement.
  const auto settings = settings::load_settings(app);
  const auto r = place_overlay(*monitor, width, height, settings.overlay_position);
  if (auto placed = window.set_physical_rect({r.x, r.y}, {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)});
      !placed)
    return fail("failed to set overlay bounds: " + placed.error());
  logging::debug(kLogTarget, "overlay bounds: x={} y={} width={} height={} scale={}", r.x, r.y, r.width, r.height,
                 monitor->scale);
  return {};
}

void create_recording_overlay(platform::Shell& app) {
  // Only asks whether a monitor exists; the window gets its real bounds when it is first shown.
  if (!monitor_with_cursor(app)) {
    logging::debug(kLogTarget, "Failed to determine overlay position, not creating overlay window");
    return;
  }
  platform::WindowOptions o;
  o.label = kOverlayLabel;
  o.url_path = "/src/overlay/index.html";
  o.title = "Recording";
  o.width = 256;
  o.height = 46;
  o.resizable = o.minimizable = o.maximizable = o.closable = false;
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.focused = false;
  o.focusable = false;
  o.skip_taskbar = true;
  o.shadow = false;
  if (auto data = portable::portable_data_dir()) o.data_directory = *data / "webview";
  // Managed before the window is created, so it stays behind if creation fails; the show and hide
  // paths therefore test for the window as well as the state.
  app.manage(std::make_shared<OverlayState>(app.weak_from_this()));
  auto window = app.create_window(o);
  if (!window) {
    logging::debug(kLogTarget, "Failed to create recording overlay window: {}", window.error());
    return;
  }
  logging::debug(kLogTarget, "Recording overlay window created successfully (hidden)");
}

namespace {

// Places, shows and announces `mode`; the caller has taken its number already.
void show_now(platform::Shell& app, const std::string& mode) {
  const auto size = overlay_size(mode);
  auto window = app.get_window(kOverlayLabel);
  auto state = app.try_state<OverlayState>();
  if (!window || !state) return;
  using Clock = std::chrono::steady_clock;
  std::string before = "none";
  if (auto current = window->inner_size()) before = fmt::format("{}x{}", current->width, current->height);

  const auto t0 = Clock::now();
  // Remembered for update_overlay_position, which is given no mode and has to pick the size again.
  state->streaming = mode == "streaming";
  const auto t1 = Clock::now();
  const auto place_start = Clock::now();
  // A failed placement is only logged, and the window is still shown with the bounds it has.
  if (auto placed = position_recording_overlay(app, *window, size.width, size.height); !placed)
    logging::error(kLogTarget, "Failed to place recording overlay: {}", placed.error());
  const auto place_end = Clock::now();
  (void)window->show();
  const auto shown = Clock::now();
  // Placed again once mapped: a window manager may move a window while it maps it.
  if (auto placed = position_recording_overlay(app, *window, size.width, size.height); !placed)
    logging::error(kLogTarget, "Failed to re-assert recording overlay position: {}", placed.error());
  if (logging::enabled(logging::Level::Debug, kLogTarget)) {
    const auto set_pos = place_end - place_start;
    // pos_calc is what remains between t1 and place_start: with t0 = 0, t1 = 1, place_start = 3
    // and place_end = 10, set_pos is 7 and pos_calc is 10 - 7 - 1 = 2.
    logging::debug(kLogTarget, "overlay '{}': want={}x{} size_before={} set_size={} pos_calc={} set_pos={} show={}", mode,
                   shortest(size.width), shortest(size.height), before, millis(t1 - t0),
                   millis((place_end - t0) - set_pos - (t1 - t0)), millis(set_pos), millis(shown - place_end));
  }
  app.emit("show-overlay", platform::Json(mode));
}

bool still_newest(platform::Shell& app, uint64_t ticket) {
  auto state = app.try_state<OverlayState>();
  return state && state->generation.load() == ticket;
}

}  // namespace

// Every show and hide takes the next number when it is asked for, on the asking thread.
uint64_t request_overlay_show(platform::Shell& app) {
  auto state = app.try_state<OverlayState>();
  // fetch_add returns the old value, so adding 1 gives the caller its own number. The first is 1,
  // and 0 comes back when there is no state.
  return state ? state->generation.fetch_add(1) + 1 : 0;
}

void show_requested_overlay(platform::Shell& app, const std::string& mode, uint64_t ticket) {
  // If this show took 4 and a hide took 5 before the posted call ran, the numbers differ and
  // nothing is shown.
  if (still_newest(app, ticket)) show_now(app, mode);
}

void show_recording_overlay(platform::Shell& app, const std::string& mode) {
  // The number itself is not needed here; taking it makes hides that are already waiting stale.
  request_overlay_show(app);
  show_now(app, mode);
}

void hide_recording_overlay(platform::Shell& app) {
  auto state = app.try_state<OverlayState>();
  if (!state || !app.get_window(kOverlayLabel)) return;
  // Sent before the delay starts, so the page has those 300 ms to react while the window is still
  // up.
  app.emit("hide-overlay", nullptr);
  state->schedule_hide(state->generation.fetch_add(1) + 1);
}

void update_overlay_position(platform::Shell& app) {
  try {
    app.post([weak = app.weak_from_this()] {
      auto shell = weak.lock();
      if (!shell) return;
      auto window = shell->get_window(kOverlayLabel);
      auto state = shell->try_state<OverlayState>();
      if (!window || !state) return;
      // No number is taken here, so a move leaves a waiting hide in force.
      const auto size = overlay_size(state->streaming ? "streaming" : "recording");
      if (auto placed = position_recording_overlay(*shell, *window, size.width, size.height); !placed)
        logging::error(kLogTarget, "Failed to update recording overlay position: {}", placed.error());
    });
  } catch (...) {
    // Posting fails only once the loop is gone.
  }
}

void watch_monitor_changes(platform::Shell& app) {
  auto monitors = app.try_state<platform::Monitors>();
  if (!monitors) return;
  // The handler holds the shell weakly, so being registered does not keep it alive.
  monitors->set_changed_handler([weak = app.weak_from_this()] {
    if (auto shell = weak.lock()) update_overlay_position(*shell);
  });
}

void show_overlay_state(platform::Shell& app, const std::string& mode) {
  // Tested before a number is taken, so a show that is switched off does not cancel a waiting
  // hide.
  if (settings::load_settings(app).overlay_style == settings::OverlayStyle::None) return;
  const uint64_t ticket = request_overlay_show(app);
  auto show = [mode, ticket](platform::Shell& shell) { show_requested_overlay(shell, mode, ticket); };
  // On the main thread the show runs before this returns; elsewhere it is posted, with mode and
  // ticket copied because the closure outlives the call.
  if (app.on_main_thread()) return show(app);
  try {
    app.post([weak = app.weak_from_this(), show] {
      if (auto shell = weak.lock()) show(*shell);
    });
  } catch (...) {
  }
}

void show_overlay_notice(platform::Shell& app, const std::string& mode, std::chrono::milliseconds hold) {
  if (settings::load_settings(app).overlay_style == settings::OverlayStyle::None) return;
  const uint64_t ticket = request_overlay_show(app);
  auto show = [mode, hold, ticket](platform::Shell& shell) {
    if (!still_newest(shell, ticket)) return;
    show_now(shell, mode);
    // Reuses the show's own number, so a later show or hide makes this one stale. The hold counts
    // from the showing, not the request: with 2000 ms the page hears the hide at about 2000 and
    // the window goes at about 2300.
    if (auto state = shell.try_state<OverlayState>()) state->schedule_hide(ticket, hold, true);
  };
  if (app.on_main_thread()) return show(app);
  try {
    app.post([weak = app.weak_from_this(), show] {
      if (auto shell = weak.lock()) show(*shell);
    });
  } catch (...) {
  }
}

}  // namespace murvelle::overlay
