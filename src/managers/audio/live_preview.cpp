/*
 * Passes recorder samples to an installed sender, with an atomic flag as a cheap early exit and a
 * mutex guarding the sender itself.
 */
#include "managers/audio/live_preview.hpp"

namespace murvelle::managers::audio {

void LivePreviewSlot::install(Sender sender) {
  {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  active_.store(true);
}

LivePreviewSlot::Sender LivePreviewSlot::take() {
  // Lowered first so that new forwards return early; the lock then waits for a send under way.
  active_.store(false);
  std::lock_guard lock(mutex_);
  return std::exchange(sender_, {});
}

void LivePreviewSlot::forward(std::span<const float> samples) {
  if (!active_.load()) return;
  std::lock_guard lock(mutex_);
  // The sender runs under the mutex, so it must not call install or take.
  if (sender_) (void)sender_(std::vector<float>(samples.begin(), samples.end()));
}

audio_toolkit::AudioSink preview_audio_sink(std::shared_ptr<LivePreviewSlot> slot) {
  return std::make_shared<const std::function<void(std::span<const float>)>>(
      [slot = std::move(slot)](std::span<const float> samples) {
        // Runs on the recorder worker: nothing may escape into it.
        try {
          if (slot) slot->forward(samples);
        } catch (...) {
        }
      });
}

}  // namespace murvelle::managers::audio
