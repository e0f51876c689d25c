/*
 * Translates the ONNX accelerator setting into the engines' own enum and stores it there, while
 * the transcribe.cpp preference is only written to the log here, by name.
 */
#include "managers/transcription/accelerator_preferences.hpp"

#include <string_view>

#include "engines/engine.hpp"
#include "lib/logging.hpp"

namespace murvelle::transcription {
namespace {

constexpr std::string_view kTarget = "murvelle_lib::managers::transcription";

// Without a default label, a compiler that warns about unhandled enumerators can point out a newly
// added setting; a value matching no case falls through to Auto.
engines::OnnxAccelerator onnx_choice(settings::OrtAcceleratorSetting s) {
  switch (s) {
    case settings::OrtAcceleratorSetting::Auto: return engines::OnnxAccelerator::Auto;
    case settings::OrtAcceleratorSetting::Cpu: return engines::OnnxAccelerator::Cpu;
    case settings::OrtAcceleratorSetting::Cuda: return engines::OnnxAccelerator::Cuda;
    case settings::OrtAcceleratorSetting::Directml: return engines::OnnxAccelerator::DirectMl;
    case settings::OrtAcceleratorSetting::Rocm: return engines::OnnxAccelerator::Rocm;
  }
  return engines::OnnxAccelerator::Auto;
}

std::string_view transcribe_accelerator_name(settings::TranscribeAcceleratorSetting s) {
  switch (s) {
    case settings::TranscribeAcceleratorSetting::Auto: return "Auto";
    case settings::TranscribeAcceleratorSetting::Cpu: return "Cpu";
    case settings::TranscribeAcceleratorSetting::Gpu: return "Gpu";
  }
  return "Auto";
}

}  // namespace

void apply_accelerator_preferences(const settings::AppSettings& s) {
  logging::info(kTarget, "transcribe.cpp accelerator preference: {} (applied on next model load)",
                transcribe_accelerator_name(s.transcribe_accelerator));
  // Must come before the next log line, which reads the choice back from the engines and so
  // reports what they hold, not what the settings asked for.
  engines::set_onnx_accelerator(onnx_choice(s.ort_accelerator));
  logging::info(kTarget, "ORT accelerator set to: {}",
                engines::accelerator_text(engines::get_onnx_accelerator()));
}

}  // namespace murvelle::transcription
