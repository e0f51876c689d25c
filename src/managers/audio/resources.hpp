#pragma once
// Files shipped beside the executable ("resources/...") and the feedback sounds' paths.
#include <filesystem>
#include <string_view>

#include "platform/shell.hpp"
#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::audio {

// The folder that holds "resources/"; registered as managed state by a host that keeps its
// resources elsewhere than beside the executable (tests, for one).
struct ResourceFolder {
  std::filesystem::path path;
};

// `relative` ("resources/models/silero_vad_v4.onnx") inside the resource folder: the
// registered ResourceFolder, else the running executable's folder.
Result<std::filesystem::path> resolve_resource(const platform::Shell& app, std::string_view relative);

// The start (or stop) sound of a theme: "resources/<theme>_<kind>.wav" for the shipped themes,
// "custom_<kind>.wav" in the data folder for the custom theme. Existence is not checked.
Result<std::filesystem::path> resolve_feedback_sound_path(platform::Shell& app,
                                                          settings::SoundTheme theme, bool stop);

}  // namespace murvelle::managers::audio
