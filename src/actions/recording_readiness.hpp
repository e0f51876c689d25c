#pragma once
// What follows the first captured samples of a recording rather than the key press: the
// overlay's "recording-ready", the start sound and the output mute. Also the voice-activity
// model's pre-load, so that the first recording does not pay for it on its start path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>

#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "audio_toolkit/recorder/channel.hpp"
#include "platform/shell.hpp"
#include "platform/task_pool.hpp"

namespace murvelle::managers::audio {
class AudioRecordingManager;
}

namespace murvelle::actions {

inline constexpr const char* kActionsLog = "murvelle_lib::actions";
inline constexpr const char* kRecordingReadyEvent = "recording-ready";
inline constexpr const char* kRecordingOverlayLabel = "recording_overlay";

struct ReadinessInputs {
  audio_toolkit::Receiver<audio_toolkit::Ready> ready;
  // The recording's value of the manager's recording generation; any stop, cancel or newer
  // start moves it on and makes this wait stale.
  uint64_t generation = 0;
  platform::AppHandle app;
  std::shared_ptr<managers::audio::AudioRecordingManager> audio;
  // The overlay's state for this recording, shown once the microphone delivers: a user who
  // speaks at the sight of "recording" loses no syllable to a microphone still opening.
  std::optional<std::string> overlay_state;
};

// The threads of the readiness waits and the VAD pre-load, which this owner joins: no wait
// may outlive the program's shut-down and reach libraries already cleaned up. Shell state,
// ended by shut_down_dictation or its destructor.
class ReadinessRunner {
 public:
  ReadinessRunner();
  ~ReadinessRunner();
  ReadinessRunner(const ReadinessRunner&) = delete;
  ReadinessRunner& operator=(const ReadinessRunner&) = delete;

  // False once shut down: the work was dropped unrun.
  bool run(std::function<void(std::stop_token)> work);
  // Stops the waits, lets the rest finish and joins. Idempotent. From one of its own threads
  // (work that drops the last owner) that thread is left to end by itself.
  void shutdown();

 private:
  std::stop_source stop_;
  // Grows with concurrent waits: a stale wait still pending must not hold back a new one.
  platform::TaskPool pool_;
};

// The application's runner, registered on first use.
std::shared_ptr<ReadinessRunner> readiness_runner(platform::Shell& app);

// The thread body: blocks until the recorder has processed the first chunk (or dropped the
// channel, or `stop` is requested), then announces readiness, plays the start sound and
// mutes, each only while the recording is still current.
void wait_for_microphone_ready(ReadinessInputs inputs, std::stop_token stop = {});
// Runs wait_for_microphone_ready on one of the runner's threads. While it waits it holds the
// application and the manager only weakly, so it never keeps the recorder (which ends the
// wait by closing the channel) alive.
void start_readiness_thread(ReadinessRunner& runner, ReadinessInputs inputs);

// "recording-ready" with a null payload, to the overlay window only.
void emit_recording_ready(platform::Shell& app);

// Loads the detector unless the recorder exists; a failure is only logged, the microphone
// opening tries again and reports its own error.
void preload_vad(const std::shared_ptr<managers::audio::AudioRecordingManager>& audio);
void start_vad_preload(ReadinessRunner& runner, std::shared_ptr<managers::audio::AudioRecordingManager> audio);

}  // namespace murvelle::actions
