// The application-level sound operations: settings and device layer found through the
// application handle.
#include "audio_feedback/audio_feedback.hpp"

#include "lib/app_dirs.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::audio_feedback {

Result<void> play_feedback_sound(const platform::AppHandle& app, const std::filesystem::path& path) {
  auto devices = app->try_state<platform::AudioDevices>();
  if (!devices) return fail("no audio device layer is available");
  const auto settings = settings::load_settings(*app);
  return play_feedback_sound(
      *devices, OutputChoice{settings.selected_output_device, settings.audio_feedback_volume}, path);
}

void play_sound(const platform::AppHandle& app, const std::filesystem::path& path) {
  auto played = play_feedback_sound(app, path);
  if (!played) log_play_failure(path, played.error());
}

void play_sound_detached(const platform::AppHandle& app, std::filesystem::path path) {
  auto player = app->try_state<SoundPlayer>();
  if (!player) {
    // The player must not keep the application alive: it holds the handle weakly and
    // borrows it only for the length of a sound.
    std::weak_ptr<platform::Shell> weak = app;
    app->manage(std::make_shared<SoundPlayer>([weak](const std::filesystem::path& p) {
      if (auto strong = weak.lock()) play_sound(strong, p);
    }));
    player = app->try_state<SoundPlayer>();
  }
  player->play_detached(std::move(path));
}

bool custom_sound_exists(const platform::AppHandle& app, std::string_view kind) {
  return custom_sound_exists(app_dirs::resolve_app_data_dir(*app), kind);
}

}  // namespace murvelle::audio_feedback
