#pragma once
// The hand-off point between the recorder and the transcription manager's live-preview worker.
// The transcription manager owns the worker and its channel; the recorder side only sends
// copies of kept frames while a preview is active.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio_toolkit/recorder/audio_recorder.hpp"

namespace murvelle::managers::audio {

class LivePreviewSlot {
 public:
  // Hands one block of 16 kHz mono samples to the worker; false when the worker is gone.
  using Sender = std::function<bool(std::vector<float> samples)>;

  // Stores the worker's sender, then raises the active flag.
  void install(Sender sender);
  // Lowers the active flag, then takes the sender out (empty when none was installed).
  Sender take();
  // Like take(), dropping the sender.
  void clear() { take(); }
  bool active() const { return active_.load(); }

  // Sends a copy of `samples` when a preview is active; a failed send is ignored.
  void forward(std::span<const float> samples);

 private:
  std::atomic<bool> active_{false};
  std::mutex mutex_;
  Sender sender_;
};

// The recorder's frame sink over the slot. Never throws.
audio_toolkit::AudioSink preview_audio_sink(std::shared_ptr<LivePreviewSlot> slot);

}  // namespace murvelle::managers::audio
