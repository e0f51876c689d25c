#pragma once
// Abandons the dictation under way and brings everything the user sees back to idle. It
// lives beside the actions rather than with the general utilities because it drives the
// managers, the shortcut layer and the coordinator.
#include "platform/shell.hpp"

namespace murvelle::actions {

// From any thread; returns when every step is done or started. A transcription already
// running notices the cancel at its own checkpoints.
void cancel_current_operation(const platform::AppHandle& app);

}  // namespace murvelle::actions
