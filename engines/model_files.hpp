#pragma once
// Opening the files of a model folder. Only a regular file is opened: a FIFO or a device put
// in a model file's place would hold the loading thread in open() for ever, or never end.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engines/engine.hpp"

namespace murvelle::engines {

// Io "cannot read <path>: not a regular file (a FIFO)" naming what it is, or the system's
// text, unless `path` is a regular file that can be opened. Never waits on a FIFO.
EngineResult<void> require_regular_model_file(const std::filesystem::path& path);

// The whole file when it is regular and at most `max_bytes` long; Io naming the path with the
// system's text, "not a regular file (a FIFO)" or "too large: ..." otherwise.
EngineResult<std::string> read_model_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace murvelle::engines
