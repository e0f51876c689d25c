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

// A person's voice and all they dictated are kept here: the folder and everything in it is the
// user's alone. Takes group and other rights from the folder, its subfolders and files (links
// are left alone, and nothing outside is followed into); returns how many it changed.
size_t make_private(const std::filesystem::path& dir);
// What the program creates from now on is the user's alone, whatever umask it was started with.
void create_private_files();

}  // namespace murvelle::app_dirs
