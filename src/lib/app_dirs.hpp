#pragma once
// Where the program keeps its data and its logs: the portable Data folder when there is
// one, else the shell's per-user folders.
#include <filesystem>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::app_dirs {

// Does not create or check the folder; callers that need it create it.
Result<std::filesystem::path> resolve_app_data_dir(platform::Shell& shell);
Result<std::filesystem::path> log_dir(platform::Shell& shell);

}  // namespace murvelle::app_dirs
