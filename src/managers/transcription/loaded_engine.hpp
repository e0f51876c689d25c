#pragma once
// The one engine the transcription manager holds: one alternative per engine family that
// this build carries. Adding a family: include its header, add one `EngineKind` row and
// its type to `EngineVariant`; then a loader row and a run in engine_runs.cpp.
#include <variant>

#include "catalog/model_info.hpp"
#include "engines/onnx/canary/canary.hpp"
#include "engines/onnx/cohere/cohere.hpp"
#include "engines/onnx/gigaam/gigaam.hpp"
#include "engines/onnx/moonshine/moonshine.hpp"
#include "engines/onnx/moonshine_streaming/streaming_moonshine.hpp"
#include "engines/onnx/parakeet/parakeet.hpp"
#include "engines/onnx/sense_voice/sense_voice.hpp"
#include "transcribe_library/transcribe_library.hpp"

namespace murvelle::transcription {

// A model of the speech library with its session; the model's own lock serialises calls.
struct TranscribeCppEngine {
  std::shared_ptr<LibraryModel> model;
};

// The engine type each model type stands for.
template <class Model>
struct EngineKind;
#define MURVELLE_ENGINE_KIND(Model, Type)                                   \
  template <>                                                               \
  struct EngineKind<engines::onnx::Model> {                                 \
    static constexpr catalog::EngineType type = catalog::EngineType::Type; \
  };
MURVELLE_ENGINE_KIND(ParakeetModel, Parakeet)
MURVELLE_ENGINE_KIND(MoonshineModel, Moonshine)
MURVELLE_ENGINE_KIND(StreamingMoonshineModel, MoonshineStreaming)
MURVELLE_ENGINE_KIND(SenseVoiceModel, SenseVoice)
MURVELLE_ENGINE_KIND(GigaAmModel, GigaAM)
MURVELLE_ENGINE_KIND(CanaryModel, Canary)
MURVELLE_ENGINE_KIND(CohereModel, Cohere)
#undef MURVELLE_ENGINE_KIND
template <>
struct EngineKind<TranscribeCppEngine> {
  static constexpr catalog::EngineType type = catalog::EngineType::TranscribeCpp;
};

using EngineVariant =
    std::variant<TranscribeCppEngine, engines::onnx::ParakeetModel, engines::onnx::MoonshineModel,
                 engines::onnx::StreamingMoonshineModel, engines::onnx::SenseVoiceModel,
                 engines::onnx::GigaAmModel, engines::onnx::CanaryModel, engines::onnx::CohereModel>;

// Owns the family's model; dropping it releases the model's sessions and tables.
struct LoadedEngine {
  EngineVariant model;
};

inline catalog::EngineType engine_type_of(const LoadedEngine& engine) {
  return std::visit([](const auto& m) { return EngineKind<std::decay_t<decltype(m)>>::type; }, engine.model);
}

}  // namespace murvelle::transcription
