/*
 * Runs one audio file through decoding, transcription and post-processing on the calling thread,
 * then hands the history row to the task runtime and the paste to the shell's queue. An Indicators
 * object travels along the whole way: it is made after decoding, shown before transcription, and
 * copied into the paste closures, which reset it at the end. The early exits after show reset it
 * themselves, so a new exit must do the same or the tray stays on "transcribing".
 */
#include "actions/file_transcription.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "actions/feedback.hpp"
#include "actions/post_process.hpp"
#include "audio_toolkit/audio/file_reader.hpp"
#include "clipboard/paste.hpp"
#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::actions {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLog = "murvelle_lib::actions";
constexpr const char* kLabel = "file";

// The tray and overlay belong to a dictation that is recording or began after this file
// did; the file job then neither shows nor resets them.
class Indicators {
 public:
  // Remembers the recording generation as it was when the file job began. If it was 4 here and a
  // dictation has moved it to 5 by the time of reset, reset does nothing, even if that dictation
  // has already ended. Without an audio manager the job counts as the owner.
  explicit Indicators(const platform::AppHandle& app) : app_(app), audio_(app->try_state<managers::audio::AudioRecordingManager>()) {
    if (auto a = audio_.lock()) {
      epoch_ = a->recording_generation();
      owned_ = !a->is_recording();
    }
  }
  void show() {
    auto app = app_.lock();
    if (!app || !owned()) return;
    show_overlay_state(app, kOverlayTranscribing);
    set_tray_state(*app, clipboard::TrayState::Transcribing);
  }
  void reset() const {
    auto app = app_.lock();
    if (!app || !owned()) return;
    hide_overlay(*app);
    set_tray_state(*app, clipboard::TrayState::Idle);
  }

 private:
  // Asked again at every show and reset, since a dictation can begin in between. Ownership refused
  // at construction is not regained later, even when that recording stops.
  bool owned() const {
    if (!owned_) return false;
    auto a = audio_.lock();
    return !a || (a->recording_generation() == epoch_ && !a->is_recording());
  }
  // Weak: the paste's closure carries this, and may wait in the shell's own queue.
  std::weak_ptr<platform::Shell> app_;
  std::weak_ptr<managers::audio::AudioRecordingManager> audio_;
  uint64_t epoch_ = 0;
  bool owned_ = true;
};

void save_row(const std::shared_ptr<history::HistoryManager>& history, const std::string& text,
              const std::optional<std::string>& processed, const std::optional<std::string>& prompt) {
  if (auto saved = history->save_file_transcription(text, processed, prompt); !saved)
    logging::error(kLog, "Failed to save file transcription to history: {}", saved.error());
}

}  // namespace

Result<void> transcribe_file(const platform::AppHandle& app, const std::string& path) {
  // Decoding comes before the indicators, so an unreadable file returns its error without touching
  // the tray or the overlay.
  auto samples = audio_toolkit::read_audio_file(path);
  if (!samples) return fail("Failed to decode audio file: " + samples.error());

  Indicators indicators(app);
  indicators.show();
  auto transcription = app->try_state<transcription::TranscriptionManager>();
  auto history = app->try_state<history::HistoryManager>();
  if (!transcription || !history) {
    logging::error(kLog, "{} transcription error: {}", kLabel, "the transcription or history manager is not available");
    indicators.reset();
    return {};
  }

  const auto started = Clock::now();
  auto text = transcription->transcribe(std::move(*samples));
  if (!text) {
    logging::error(kLog, "{} transcription error: {}", kLabel, text.error());
    indicators.reset();
    return {};
  }
  logging::debug(kLog, "{} transcription completed in {}: {} bytes", kLabel,
                 managers::audio::format_duration(std::max(Clock::duration::zero(), Clock::now() - started)),
                 text->size());
  logging::trace(kLog, "{} transcription text: '{}'", kLabel, *text);
  // Only a text of length zero ends here, with no row and no paste; one made of spaces carries on.
  if (text->empty()) {
    indicators.reset();
    return {};
  }

  // Read after the transcription, so switching post-processing on or off while the file was being
  // transcribed still counts.
  const bool post_process = settings::load_settings(*app).post_process_enabled;
  auto processed = postprocess_transcription(*app, *text, post_process);

  // The row and the paste go their own ways: neither waits for or undoes the other.
  auto runtime = app->try_state<platform::TaskRuntime>();
  // The texts are copied, not moved, because the fallback below needs them if the task is refused.
  // The captured history pointer keeps the manager alive until the row is written.
  const bool spawned = runtime && runtime->spawn([history, t = *text, p = processed.post_processed_text,
                                                  r = processed.post_process_prompt](std::stop_token) {
    save_row(history, t, p, r);
  });
  // Reached without a runtime or when it takes no more tasks; the row is then written on this
  // thread rather than lost.
  if (!spawned) save_row(history, *text, processed.post_processed_text, processed.post_process_prompt);

  // Weak: a loop that has ended never runs the closure; without a shell there is nothing to
  // paste into.
  app->post([shell = std::weak_ptr<platform::Shell>(app), final_text = std::move(processed.final_text),
             indicators]() mutable {
    auto handle = shell.lock();
    if (!handle) return;
    // The text is moved from closure to closure, so each closure is good for a single run.
    clipboard::queue_paste(*handle, [shell, final_text = std::move(final_text), indicators]() mutable {
      auto pasting = shell.lock();
      if (!pasting) return;
      if (auto pasted = clipboard::paste(std::move(final_text), pasting); !pasted)
        logging::error(kLog, "Failed to paste file transcription: {}", pasted.error());
      // Runs after a failed paste as well, so the indicators do not stay on once the job is over.
      indicators.reset();
    });
  });
  return {};
}

}  // namespace murvelle::actions
