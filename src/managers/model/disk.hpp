#pragma once
// File-system tests shared by the registry passes; every error counts as absence.
#include <filesystem>
#include <system_error>

namespace murvelle::managers::model {

// The path's metadata can be read, links followed (a file or a folder).
inline bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

}  // namespace murvelle::managers::model
