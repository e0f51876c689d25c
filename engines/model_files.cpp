/*
 * Opens or reads model files through the bounded-file helpers and turns their failures into Io
 * errors that name the path.
 */
#include "engines/model_files.hpp"

#include <system_error>

#include "utils/bounded_file.hpp"

namespace murvelle::engines {

EngineResult<void> require_regular_model_file(const std::filesystem::path& path) {
  auto fd = utils::open_regular_file(path);
  if (!fd) return fail(EngineError::io(path, fd.error()));
  return {};
}

EngineResult<std::string> read_model_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto bytes = utils::read_file_bounded(path, max_bytes);
  if (bytes) return std::move(*bytes);
  // A non-zero code is worded by the generic category; with zero there is no system code to
  // describe, so the helper's own message is used.
  if (bytes.error().system_error != 0)
    return fail(EngineError::io(path, std::error_code(bytes.error().system_error, std::generic_category())));
  return fail(EngineError::io(path, bytes.error().message));
}

}  // namespace murvelle::engines
