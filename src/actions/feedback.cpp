/*
 * Passes a dictation's progress on to the tray, the overlay and the windows, and looks up the
 * managed state that a dictation depends on. The display functions are thin forwards, except that
 * show_overlay_state first reads the overlay setting. The two lookups share require, which either
 * returns a usable pointer or ends the process, so their callers need no null check.
 */
#include "actions/feedback.hpp"

#include <cstdio>
#include <cstdlib>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "lib/logging.hpp"
#include "managers/audio/resources.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::actions {
namespace {

constexpr const char* kTarget = "murvelle_lib::actions";

template <class T>
std::shared_ptr<T> require(platform::Shell& app, const char* type_name) {
  auto state = app.try_state<T>();
  // The message goes to the log and to stderr, and is flushed by hand, because abort runs no
  // destructors and need not flush open streams.
  if (!state) {
    logging::error(kTarget, "State not managed: {}", type_name);
    std::fprintf(stderr, "State not managed: %s\n", type_name);
    std::fflush(stderr);
    std::abort();
  }
  return state;
}

}  // namespace

void show_overlay_state(const platform::AppHandle& app, const std::string& state) {
  if (!app) return;
  // Settings are read on each call, so a changed overlay style applies from the next state
  // onwards.
  if (settings::load_settings(*app).overlay_style == settings::OverlayStyle::None) return;
  clipboard::post_overlay_state(*app, state);
}

void emit_stream_phase(platform::Shell& app, bool polishing) {
  ipc::StreamPhaseEvent event;
  event.phase = ipc::StreamPhase::Working;
  event.kind = polishing ? ipc::StreamWorkKind::Polishing : ipc::StreamWorkKind::Transcribing;
  (void)ipc::emit(app, event);
}

std::optional<std::filesystem::path> feedback_sound_path(platform::Shell& app, settings::SoundTheme theme,
                                                         bool stop) {
  // The error text is dropped here, so a caller learns only that there is no sound to play.
  auto path = managers::audio::resolve_feedback_sound_path(app, theme, stop);
  if (!path) return std::nullopt;
  return *path;
}

void set_tray_state(platform::Shell& app, clipboard::TrayState state) { clipboard::change_tray_icon(app, state); }

void show_recording_overlay(platform::Shell& app, const std::string& state) {
  clipboard::show_recording_overlay(app, state);
}

void hide_overlay(platform::Shell& app) { clipboard::hide_recording_overlay(app); }

void show_nothing_heard(platform::Shell& app) {
  clipboard::show_overlay_notice(app, kOverlayNothingHeard, kNothingHeardHold);
}

std::shared_ptr<history::HistoryManager> history_manager(platform::Shell& app) {
  return require<history::HistoryManager>(app, "HistoryManager");
}

std::shared_ptr<live_transcription::LiveSessionSlot> live_session_slot(platform::Shell& app) {
  return require<live_transcription::LiveSessionSlot>(app, "LiveSessionSlot");
}

}  // namespace murvelle::actions
