#pragma once
// The accelerator preferences of the settings, applied to the speech library and the ONNX
// engines. Kept apart from the manager so that a start that loads no model (the list jobs)
// applies and logs them the same way without linking the engines.
#include "settings/app_settings.hpp"

namespace murvelle::transcription {

// The library's preference takes effect at its next model load; the ONNX choice is read by
// every ONNX Runtime session the engines build from now on.
void apply_accelerator_preferences(const settings::AppSettings& s);

}  // namespace murvelle::transcription
