#pragma once
// File-system tests shared by the registry passes; every error counts as absence.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace murvelle::managers::model {

// The path's metadata can be read, links followed (a file or a folder).
inline bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// Bytes in "<filename>.partial" of the models folder; 0 when it cannot be read.
inline std::uint64_t partial_file_size(const std::filesystem::path& models_dir, const std::string& filename) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(models_dir / (filename + ".partial"), ec);
  return ec ? 0 : size;
}

}  // namespace murvelle::managers::model
