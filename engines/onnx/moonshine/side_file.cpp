/*
 * Reads a whole side file into a string, checking first that its path can be found and passing the
 * size cap to the shared reader.
 */
#include "engines/onnx/moonshine/side_file.hpp"

#include <system_error>

#include "engines/model_files.hpp"

namespace murvelle::engines::onnx {

EngineResult<std::string> read_model_side_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail(EngineError::model_not_found(path));
  return read_model_file(path, kMaxModelSideFileBytes);
}

}  // namespace murvelle::engines::onnx
