#pragma once
// Reading the small side files of a model folder (tokenizers, configurations).
#include <filesystem>
#include <string>

#include "engines/engine.hpp"

namespace murvelle::engines::onnx {

// The whole file: ModelNotFound when its metadata cannot be read, Io with the system's text
// when it cannot be opened or read (a folder, for example).
EngineResult<std::string> read_model_side_file(const std::filesystem::path& path);

}  // namespace murvelle::engines::onnx
