/*
 * Waits on a pool thread for a recording's first microphone samples, then shows the overlay state,
 * posts the ready event, plays the start sound and applies the mute, in that order. A wait belongs
 * to one recording through its generation number, which is compared again between these steps
 * because a stop can land at any point. The same pool also runs the voice filter's pre-load.
 * Shutting the runner down requests stop on the token that every queued work item receives, then
 * ends the pool.
 */
#include "actions/recording_readiness.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "actions/feedback.hpp"
#include "audio_feedback/audio_feedback.hpp"
#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/audio/resources.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::actions {

using managers::audio::AudioRecordingManager;

namespace {

// Handles are locked only after the wait has returned a value, so a wait that ends by a closed
// channel or a stop request touches neither the application nor the manager.
void run_readiness(audio_toolkit::Receiver<audio_toolkit::Ready> ready, uint64_t generation,
                   std::weak_ptr<platform::Shell> weak_app, std::weak_ptr<AudioRecordingManager> weak_audio,
                   const std::optional<std::string>& overlay_state, const std::stop_token& stop) {
  const auto received = ready.recv(stop);
  // The receiver is given up as soon as it has answered, rather than held while the sound plays.
  ready = {};
  if (received.status != audio_toolkit::RecvStatus::Value) {
    logging::debug(kActionsLog, "Microphone readiness wait ended without receiving samples");
    return;
  }
  auto audio = weak_audio.lock();
  auto app = weak_app.lock();
  if (!audio || !app) return;
  const auto current = [&] { return audio->recording_generation() == generation; };
  if (!current()) {
    logging::debug(kActionsLog, "Microphone became ready for an inactive recording");
    return;
  }
  logging::debug(kActionsLog, "Microphone is receiving samples; recording is ready");

  if (overlay_state) show_overlay_state(app, *overlay_state);

  // The event is posted to the shell instead of being sent from this thread. The task captures the
  // weak handle, so a queued task does not keep the application alive.
  if (managers::audio::overlay_enabled.load()) {
    app->post([weak_app] {
      if (auto shell = weak_app.lock()) emit_recording_ready(*shell);
    });
  }

  // Loading settings and playing a sound take time, so a recording that ended since the first
  // check must stop here, before its start sound is heard.
  if (!current()) return;
  const auto settings = settings::load_settings(*app);
  if (settings.audio_feedback) {
    if (auto path = managers::audio::resolve_feedback_sound_path(*app, settings.sound_theme, false))
      audio_feedback::play_sound(app, *path);
  }

  // The manager compares the generation once more under its mute lock, so a stop that
  // lands while the sound plays still wins.
  if (!current()) return;
  (void)audio->apply_mute_if_wanted(generation);
}

// Turns anything the body throws into an error line, so that no exception leaves the work item on
// the pool thread.
template <class Body>
void run_guarded(const char* what, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    logging::error(kActionsLog, "{} failed: {}", what, e.what());
  } catch (...) {
    logging::error(kActionsLog, "{} failed", what);
  }
}

}  // namespace

ReadinessRunner::ReadinessRunner() : pool_(1, "readiness", 16) {}

ReadinessRunner::~ReadinessRunner() { shutdown(); }

// The token is copied into the work item when it is queued, so an item still waiting at shutdown
// sees the stop request once it runs.
bool ReadinessRunner::run(std::function<void(std::stop_token)> work) {
  return pool_.post([work = std::move(work), stop = stop_.get_token()] { work(stop); });
}

void ReadinessRunner::shutdown() {
  // The stop request must come first: a wait blocked in recv ends through this token, and shutting
  // down the pool before it could wait on a thread that nothing wakes.
  stop_.request_stop();
  pool_.shutdown();
}

std::shared_ptr<ReadinessRunner> readiness_runner(platform::Shell& app) {
  return app.state_or_default<ReadinessRunner>();
}

// The parameter lives until this call returns, so its strong handles are swapped for weak ones and
// emptied before the blocking wait begins.
void wait_for_microphone_ready(ReadinessInputs inputs, std::stop_token stop) {
  std::weak_ptr<platform::Shell> app = inputs.app;
  std::weak_ptr<AudioRecordingManager> audio = inputs.audio;
  inputs.app.reset();
  inputs.audio.reset();
  run_readiness(std::move(inputs.ready), inputs.generation, std::move(app), std::move(audio), inputs.overlay_state,
                stop);
}

void start_readiness_thread(ReadinessRunner& runner, ReadinessInputs inputs) {
  std::weak_ptr<platform::Shell> app = inputs.app;
  std::weak_ptr<AudioRecordingManager> audio = inputs.audio;
  const uint64_t generation = inputs.generation;
  auto overlay_state = std::move(inputs.overlay_state);
  inputs.app.reset();
  inputs.audio.reset();
  // A std::function must be copyable; the receiver is not.
  auto ready = std::make_shared<audio_toolkit::Receiver<audio_toolkit::Ready>>(std::move(inputs.ready));
  try {
    if (!runner.run([ready, generation, app, audio, overlay_state](std::stop_token stop) {
          run_guarded("Microphone readiness wait",
                      [&] { run_readiness(std::move(*ready), generation, app, audio, overlay_state, stop); });
        }))
      logging::debug(kActionsLog, "Microphone readiness wait not started: shutting down");
  } catch (const std::system_error& e) {
    // Without the thread the recording still runs; only its ready signals are lost.
    logging::error(kActionsLog, "Failed to start the microphone readiness thread: {}", e.what());
  }
}

void emit_recording_ready(platform::Shell& app) {
  if (auto window = app.get_window(kRecordingOverlayLabel)) window->emit(kRecordingReadyEvent, nullptr);
}

void preload_vad(const std::shared_ptr<AudioRecordingManager>& audio) {
  if (!audio) return;
  if (auto ready = audio->ensure_vad(); !ready)
    logging::debug(kActionsLog, "VAD pre-load failed: {}", ready.error());
}

void start_vad_preload(ReadinessRunner& runner, std::shared_ptr<AudioRecordingManager> audio) {
  try {
    if (!runner.run([audio = std::move(audio)](std::stop_token stop) {
          if (stop.stop_requested()) return;  // queued behind the shut-down: not worth the load
          run_guarded("VAD pre-load", [&] { preload_vad(audio); });
        }))
      logging::debug(kActionsLog, "VAD pre-load not started: shutting down");
  } catch (const std::system_error& e) {
    logging::error(kActionsLog, "Failed to start the VAD pre-load thread: {}", e.what());
  }
}

}  // namespace murvelle::actions
