/*
 * Records what the dictation shows in the tray and the overlay, and passes each change on. The
 * setters first update the shared Indicators under its mutex and release it before calling the
 * tray or overlay code, so that code does not run with the mutex held. If the overlay module's
 * state exists, the call goes there; otherwise the event is sent straight to a window with the
 * overlay's label, if there is one. post_overlay_state records at once but shows later, from a
 * posted closure.
 */
#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "overlay/overlay.hpp"
#include "tray_icon/tray_icon.hpp"

namespace murvelle::clipboard {
namespace {

tray::TrayIconState icon_state(TrayState state) {
  switch (state) {
    case TrayState::Recording: return tray::TrayIconState::Recording;
    case TrayState::Transcribing: return tray::TrayIconState::Transcribing;
    case TrayState::Idle: break;
  }
  return tray::TrayIconState::Idle;
}

// The overlay's own state exists only once start-up has made its window.
bool has_overlay(platform::Shell& app) { return app.try_state<overlay::OverlayState>() != nullptr; }

}  // namespace

std::shared_ptr<Indicators> indicators(platform::Shell& app) {
  return app.state_or_default<Indicators>();
}

void change_tray_icon(platform::Shell& app, TrayState state) {
  auto ind = indicators(app);
  {
    std::lock_guard lock(ind->mutex);
    ind->tray = state;
  }
  tray::change_tray_icon(app, icon_state(state));
}

void show_recording_overlay(platform::Shell& app, const std::string& mode) {
  auto ind = indicators(app);
  {
    std::lock_guard lock(ind->mutex);
    ind->overlay_visible = true;
  }
  if (has_overlay(app))
    overlay::show_recording_overlay(app, mode);
  else if (auto window = app.get_window(kOverlayLabel))
    window->emit("show-overlay", mode);
}

void post_overlay_state(platform::Shell& app, const std::string& mode) {
  auto ind = indicators(app);
  {
    std::lock_guard lock(ind->mutex);
    ind->overlay_visible = true;
  }
  const bool real = has_overlay(app);
  // Taken now and not inside the closure, so that the ticket marks when the show was asked for and
  // a later show or hide can outdate it while this one waits in the queue.
  const uint64_t ticket = real ? overlay::request_overlay_show(app) : 0;
  // Weak: the closure may wait in the shell's own queue, which a loop that has ended never runs.
  app.post([weak = app.weak_from_this(), mode, real, ticket] {
    // The strong reference keeps the shell alive for the rest of the closure; if the shell is
    // already gone, the show is dropped.
    auto shell = weak.lock();
    if (!shell) return;
    if (real)
      overlay::show_requested_overlay(*shell, mode, ticket);
    else if (auto window = shell->get_window(kOverlayLabel))
      window->emit("show-overlay", mode);
  });
}

void hide_recording_overlay(platform::Shell& app) {
  auto ind = indicators(app);
  {
    std::lock_guard lock(ind->mutex);
    ind->overlay_visible = false;
  }
  if (has_overlay(app))
    overlay::hide_recording_overlay(app);
  else if (auto window = app.get_window(kOverlayLabel))
    window->emit("hide-overlay", nullptr);
}

void show_overlay_notice(platform::Shell& app, const std::string& mode, std::chrono::milliseconds hold) {
  auto ind = indicators(app);
  {
    // The dictation is over: the notice is not its overlay.
    std::lock_guard lock(ind->mutex);
    ind->overlay_visible = false;
  }
  if (has_overlay(app))
    overlay::show_overlay_notice(app, mode, hold);
  else if (auto window = app.get_window(kOverlayLabel))
    window->emit("show-overlay", mode);
}

}  // namespace murvelle::clipboard
