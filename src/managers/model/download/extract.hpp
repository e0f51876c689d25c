#pragma once
// Unpacking of a directory model's gzip-compressed tar archive into its folder. Only plain
// files and folders are written, each inside the destination and created under an open
// folder descriptor, so no entry name, link or existing file can steer a write elsewhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::model {
class ModelManager;
}

namespace murvelle::managers::model::download {

struct UnpackLimits {
  std::uint64_t max_entries = 100'000;
  // Unpacked bytes allowed per byte of archive.
  std::uint64_t max_ratio = 32;
};

// Writes every entry of `archive` below `destination` (an existing folder). Fails, naming
// the entry, on an absolute or climbing path, a link, a device, a FIFO or a socket, and when
// the limits are passed; what was written before stays for the caller to remove.
Result<void> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                           const UnpackLimits& limits = {});

struct ExtractOptions {
  UnpackLimits limits;
  // Removal of a folder tree; replaceable so tests can make it fail.
  std::function<std::error_code(const std::filesystem::path&)> remove_all;
};

// Unpacks <models>/<filename>.partial into <models>/<filename>.extracting, puts the single
// top-level folder (or the whole scratch folder) in place as <models>/<filename>, and
// announces start, end or failure.
Result<void> extract_model_archive(std::weak_ptr<platform::Shell> app, ModelManager& manager, const std::string& model_id,
                                   const std::string& filename, const ExtractOptions& options = {});

// A single file or folder name: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

}  // namespace murvelle::managers::model::download
