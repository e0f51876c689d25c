#include "live_transcription/live_session.hpp"

#include <utility>

#include "lib/logging.hpp"

namespace murvelle::live_transcription {

void LiveSessionSlot::put(std::unique_ptr<ActiveLiveSession> session) {
  std::unique_ptr<ActiveLiveSession> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(session_, std::move(session));
  }
  // `old` closes outside the lock.
}

std::unique_ptr<ActiveLiveSession> LiveSessionSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(session_);
}

bool LiveSessionSlot::empty() const {
  std::lock_guard lock(mutex_);
  return session_ == nullptr;
}

void spawn_live_session_task(platform::AppHandle, LiveStartRequest,
                             std::shared_ptr<managers::audio::AudioRecordingManager>,
                             std::shared_ptr<LiveSessionSlot>) {
  logging::error("murvelle_lib::live_transcription", "Failed to start live session: {}",
                 "live transcription is not available in this build");
}

}  // namespace murvelle::live_transcription
