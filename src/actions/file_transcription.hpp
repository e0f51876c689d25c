#pragma once
// An audio file picked in the UI takes the dictation's road without its control: decoded,
// transcribed, post-processed, stored as a "file" row and pasted. It writes no recording,
// is not cancellable and does not pass through the coordinator.
#include <string>

#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::actions {

// Success means only that the file was decoded ("Failed to decode audio file: {}"
// otherwise); later failures are logged, and the row and the paste are what the user sees.
Result<void> transcribe_file(const platform::AppHandle& app, const std::string& path);

}  // namespace murvelle::actions
