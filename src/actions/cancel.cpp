#include "actions/cancel.hpp"

#include "actions/feedback.hpp"
#include "lib/logging.hpp"
#include "live_transcription/live_session.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "shortcut/shortcut.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::actions {
namespace {
constexpr const char* kTarget = "murvelle_lib::utils";
}

void cancel_current_operation(const platform::AppHandle& app) {
  if (!app) return;
  logging::info(kTarget, "Initiating operation cancellation...");
  shortcut::unregister_cancel_shortcut(*app);

  bool recording_was_active = false;
  if (auto audio = app->try_state<managers::audio::AudioRecordingManager>()) {
    recording_was_active = audio->is_recording();
    // Advances both generations first, so a readiness wait or a transcription of this
    // recording stands down, then discards the recording and handles the stream.
    audio->cancel_recording();
    // A mute applied for the cancelled recording would otherwise stay on in always-on mode
    // or until the idle close. No newer recording can have muted yet: the coordinator
    // still counts this one as running until it gets the Cancel below.
    if (recording_was_active) audio->remove_mute();
    // A live session of the cancelled recording is closed now, not left open until the next
    // dictation replaces it; dropping it says goodbye to the service.
    if (auto slot = app->try_state<live_transcription::LiveSessionSlot>()) {
      if (auto session = slot->take()) {
        audio->set_live_audio_sink(nullptr);
        logging::debug(kTarget, "Closing the live session of the cancelled recording");
      }
    }
  } else {
    logging::debug(kTarget, "No recording manager yet; nothing to discard");
  }

  auto transcription = app->try_state<transcription::TranscriptionManager>();
  if (transcription) transcription->abort_stream();
  set_tray_state(*app, clipboard::TrayState::Idle);
  hide_overlay(*app);
  if (transcription) transcription->maybe_unload_immediately("cancellation");

  if (auto coordinator = app->try_state<transcription_coordinator::TranscriptionCoordinator>())
    coordinator->notify_cancel(recording_was_active);
  logging::info(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace murvelle::actions
