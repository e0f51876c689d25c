/*
 * Builds the paths of shipped resources and feedback sounds; shipped sounds share the folder
 * lookup of other resources, custom ones lie in the application data folder.
 */
#include "managers/audio/resources.hpp"

#include <system_error>

#include "audio_feedback/audio_feedback.hpp"
#include "lib/app_dirs.hpp"

namespace murvelle::managers::audio {

Result<std::filesystem::path> resolve_resource(const platform::Shell& app, std::string_view relative) {
  if (auto folder = app.try_state<ResourceFolder>()) return folder->path / relative;
  std::error_code ec;
  // The link names the running binary, so the result does not depend on the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Cannot determine the resource folder: " + ec.message());
  return exe.parent_path() / relative;
}

Result<std::filesystem::path> resolve_feedback_sound_path(platform::Shell& app,
                                                          settings::SoundTheme theme, bool stop) {
  const std::string_view kind = stop ? "stop" : "start";
  if (theme == settings::SoundTheme::Custom) {
    auto data = app_dirs::resolve_app_data_dir(app);
    if (!data) return fail(data.error());
    return *data / audio_feedback::custom_sound_file_name(kind);
  }
  // Custom has returned above, so a theme other than Pop is taken as marimba.
  const std::string_view name = theme == settings::SoundTheme::Pop ? "pop" : "marimba";
  return resolve_resource(app, audio_feedback::theme_sound_resource(name, kind));
}

}  // namespace murvelle::managers::audio
