#pragma once
// Per-user folders of an application on Linux, named after its identifier.
#include <filesystem>
#include <string_view>

#include "utils/result.hpp"

namespace murvelle::platform {

// $XDG_DATA_HOME (when absolute) or $HOME/.local/share, joined with the identifier.
// Fails with "unknown path" when neither variable holds an absolute path.
Result<std::filesystem::path> user_data_dir(std::string_view identifier);
// user_data_dir(identifier)/logs.
Result<std::filesystem::path> user_log_dir(std::string_view identifier);

}  // namespace murvelle::platform
