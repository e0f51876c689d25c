#pragma once
// Reading the small side files of a model folder (tokenizers, configurations).
#include <cstdint>
#include <filesystem>
#include <string>

#include "engines/engine.hpp"

namespace murvelle::engines::onnx {

// Tokenizers and configurations are a few megabytes at most.
inline constexpr std::uint64_t kMaxModelSideFileBytes = std::uint64_t{64} << 20;

// The whole file: ModelNotFound when its metadata cannot be read, Io with the system's text
// when it cannot be opened or read (a folder, for example), Io as well for a file that is not
// regular or is larger than kMaxModelSideFileBytes.
EngineResult<std::string> read_model_side_file(const std::filesystem::path& path);

}  // namespace murvelle::engines::onnx
