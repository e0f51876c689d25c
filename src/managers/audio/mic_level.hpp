#pragma once
// The recorder's level callback: rate-limited "mic-level" events to the recording overlay.
#include <atomic>
#include <memory>
#include <vector>

#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "platform/shell.hpp"

namespace murvelle::managers::audio {

inline constexpr const char* kMicLevelEvent = "mic-level";
inline constexpr const char* kOverlayWindowLabel = "recording_overlay";

// True while the overlay style is not none; set at start-up and by the overlay-style command.
// Read without a lock on every level vector.
extern std::atomic<bool> overlay_enabled;

// Emits the levels to the overlay window, at most one event per 33 ms process-wide; nothing
// while the overlay is disabled, the window is absent or the application is gone.
void emit_mic_level(const std::weak_ptr<platform::Shell>& app, const std::vector<float>& levels);

// emit_mic_level bound to the application; holds it weakly so that a recorder kept in the
// shell's managed state does not keep the shell alive. Never throws.
audio_toolkit::LevelCallback mic_level_callback(std::weak_ptr<platform::Shell> app);

}  // namespace murvelle::managers::audio
