#pragma once
// The asynchronous end of a dictation, spawned by the recording stop: collect the samples,
// keep the recording as a WAV file, obtain the text, post-process it, store the history row
// and post the paste. A cancellation is noticed at fixed checkpoints; the coordinator hears
// of every end exactly once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "live_transcription/live_session.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::actions {

// What the stop hands over, by value.
struct TranscriptionInputs {
  platform::AppHandle app;
  std::string binding_id;
  // Taken out of the live-session slot by the stop; null when no live session ran.
  std::unique_ptr<live_transcription::ActiveLiveSession> live_session;
  std::shared_ptr<managers::audio::AudioRecordingManager> audio;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
  std::shared_ptr<history::HistoryManager> history;
  // The audio manager's cancel_generation when the stop ran; another value means cancelled.
  uint64_t stop_value = 0;
  bool post_process = false;
  // The stop left the live overlay streaming: polishing is announced as a stream phase.
  bool streaming_overlay = false;
};

// Sends ProcessingFinished to the registered coordinator when destroyed, once.
class CompletionGuard {
 public:
  explicit CompletionGuard(platform::AppHandle app) : app_(std::move(app)) {}
  ~CompletionGuard();
  CompletionGuard(CompletionGuard&& other) noexcept : app_(std::move(other.app_)) { other.app_ = nullptr; }
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;
  CompletionGuard& operator=(CompletionGuard&&) = delete;

 private:
  platform::AppHandle app_;
};

// Spawns the task on the shell's task runtime and returns at once. The completion guard is
// made here, so a task that cannot be spawned (or is dropped unrun) still ends Processing.
// False when it was not spawned.
bool spawn_transcription_task(TranscriptionInputs inputs);

// The task body on the calling thread; a stop request counts as a cancellation.
void run_transcription_task(TranscriptionInputs inputs, CompletionGuard guard, std::stop_token stop = {});

// "murvelle-<unix seconds>.wav" in `folder`, created empty and exclusively so that no other
// recording of the same second can take it; "-1", "-2"... are added on a clash.
Result<std::filesystem::path> reserve_recording_file(const std::filesystem::path& folder, int64_t unix_seconds);

}  // namespace murvelle::actions
