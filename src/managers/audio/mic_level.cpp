/*
 * Sends microphone level vectors to the overlay window as JSON events. Each vector passes the
 * enabled flag, the process-wide rate gate and the weak shell lookup in turn, and is dropped at
 * the first that refuses.
 */
#include "managers/audio/mic_level.hpp"

#include "audio_toolkit/audio/visualizer.hpp"

namespace murvelle::managers::audio {

std::atomic<bool> overlay_enabled{true};

namespace {
audio_toolkit::MicLevelGate& level_gate() {
  static audio_toolkit::MicLevelGate gate;
  return gate;
}
}  // namespace

void emit_mic_level(const std::weak_ptr<platform::Shell>& app, const std::vector<float>& levels) {
  if (!overlay_enabled.load(std::memory_order_relaxed)) return;
  // Asked after the flag, so vectors dropped while the overlay is disabled do not reach the gate.
  if (!level_gate().admit_now()) return;
  auto shell = app.lock();
  if (!shell) return;
  if (auto window = shell->get_window(kOverlayWindowLabel))
    window->emit(kMicLevelEvent, audio_toolkit::mic_level_json(levels));
}

audio_toolkit::LevelCallback mic_level_callback(std::weak_ptr<platform::Shell> app) {
  return std::make_shared<const std::function<void(const std::vector<float>&)>>(
      [app = std::move(app)](const std::vector<float>& levels) {
        try {
          emit_mic_level(app, levels);
        } catch (...) {
        }
      });
}

}  // namespace murvelle::managers::audio
