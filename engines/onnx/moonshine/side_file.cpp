#include "engines/onnx/moonshine/side_file.hpp"

#include <system_error>

#include "utils/bounded_file.hpp"

namespace murvelle::engines::onnx {

EngineResult<std::string> read_model_side_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail(EngineError::model_not_found(path));
  auto bytes = utils::read_file_bounded(path, kMaxModelSideFileBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error().system_error != 0)
    return fail(EngineError::io(path, std::error_code(bytes.error().system_error, std::generic_category())));
  return fail(EngineError::io(path, bytes.error().message));
}

}  // namespace murvelle::engines::onnx
