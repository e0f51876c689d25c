#pragma once
// ONNX Runtime is opened on first use, not when the program starts: listings, the back-end
// probe and the first window never pay for it, and a program without it still runs everything
// that needs no ONNX model.
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace murvelle::engines::onnx {

inline constexpr const char* kRuntimeLibrary = "libonnxruntime.so.1";

// Opens the runtime once per process and returns the file it came from, or why it could not
// be opened (every place tried). Safe from any thread; later calls return the first outcome.
// Looked for, in order: a copy already in the process, <executable folder>/lib, the
// executable folder, then the loader's own search (its run path, LD_LIBRARY_PATH, the system).
tl::expected<std::filesystem::path, std::string> load_onnx_runtime();

// A symbol of the opened runtime, or nullptr (also when it could not be opened).
void* onnx_runtime_symbol(const char* name);

}  // namespace murvelle::engines::onnx
