#pragma once
// What follows the first captured samples of a recording rather than the key press: the
// overlay's "recording-ready", the start sound and the output mute. Also the voice-activity
// model's pre-load, so that the first recording does not pay for it on its start path.
#include <cstdint>
#include <memory>

#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "audio_toolkit/recorder/channel.hpp"
#include "platform/shell.hpp"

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
};

// The thread body: blocks until the recorder has processed the first chunk (or dropped the
// channel), then announces readiness, plays the start sound and mutes, each only while the
// recording is still current.
void wait_for_microphone_ready(ReadinessInputs inputs);
// Runs wait_for_microphone_ready on a thread of its own. While it waits it holds the
// application and the manager only weakly, so it never keeps the recorder (which ends the
// wait by closing the channel) alive.
void start_readiness_thread(ReadinessInputs inputs);

// "recording-ready" with a null payload, to the overlay window only.
void emit_recording_ready(platform::Shell& app);

// Loads the detector unless the recorder exists; a failure is only logged, the microphone
// opening tries again and reports its own error.
void preload_vad(const std::shared_ptr<managers::audio::AudioRecordingManager>& audio);
void start_vad_preload(std::shared_ptr<managers::audio::AudioRecordingManager> audio);

}  // namespace murvelle::actions
