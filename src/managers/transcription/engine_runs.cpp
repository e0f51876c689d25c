/*
 * Connects the engine families to the transcription manager: picks a loader by engine type, runs
 * the loaded model over the samples and returns its text with the language facts. FamilyBackend is
 * the way in; library models go to load_library_engine and run_library_engine, the others through
 * load_family and run_onnx_engine. What a model is told and what is reported about it are worked
 * out separately, in Visitor and in given_language, so a change to one family's language handling
 * has to be made in both. Errors get their family's wording here, so the caller receives finished
 * messages.
 */
#include "managers/transcription/engine_runs.hpp"

#include <utility>

#include <fmt/format.h>

namespace murvelle::transcription {
namespace {

using catalog::EngineType;
using engines::EngineError;
using engines::EngineResult;
using engines::onnx::CanaryModel;
using engines::onnx::CohereModel;
using engines::onnx::GigaAmModel;
using engines::onnx::MoonshineModel;
using engines::onnx::ParakeetModel;
using engines::onnx::SenseVoiceModel;
using engines::onnx::StreamingMoonshineModel;

// Needs a static Model::load(path) and an EngineKind<Model>::type, which supplies the family name
// in the error. A new family with both needs only another case in FamilyBackend::load.
template <class Model>
Result<LoadedEngine> load_family(const std::string& id, const std::filesystem::path& path) {
  auto model = Model::load(path);
  if (!model)
    return fail(fmt::format("Failed to load {} model {}: {}", engine_load_name(EngineKind<Model>::type), id,
                            model.error().display()));
  return LoadedEngine{std::move(*model)};
}

// The language a family is asked for, and whether its output is a translation.
struct GivenLanguage {
  // None when the family detects the language itself or takes no language at all.
  std::optional<std::string> language;
  bool translated = false;
};

// Reports the code in the form the family uses: "zh-Hans" becomes "zh" for SenseVoice and Cohere,
// and "auto" becomes none. The result later serves as evidence for the output's language, so it
// must not claim more than the model was told.
GivenLanguage given_language(EngineType type, const std::string& resolved, bool translate_to_english) {
  const std::optional<std::string> unless_auto =
      resolved == "auto" ? std::nullopt : std::optional<std::string>(resolved);
  switch (type) {
    case EngineType::SenseVoice: {
      // A code outside SenseVoice's set, such as "fr", maps to "auto" and so is reported as none,
      // although the user did pick a language.
      auto code = sense_voice_language(resolved);
      return {code == "auto" ? std::nullopt : std::optional<std::string>(code), false};
    }
    // The one family here that takes the translation flag; the others report false even when the
    // setting is on.
    case EngineType::Canary: return {unless_auto, translate_to_english};
    case EngineType::Cohere:
      if (resolved == "zh-Hans" || resolved == "zh-Hant") return {"zh", false};
      return {unless_auto, false};
    // These families get no language argument in Visitor, so the user's choice is not claimed as
    // given.
    default: return {std::nullopt, false};
  }
}

// Keeps nothing per model: loaded engines belong to the caller, and the only member is the library
// pointer, which may be null.
class FamilyBackend final : public EngineBackend {
 public:
  explicit FamilyBackend(LibraryPtr library) : library_(std::move(library)) {}

  Result<LoadedEngine> load(const EngineLoadRequest& request) override {
    const auto& id = request.info.id;
    const auto& path = request.path;
    switch (request.info.engine_type) {
      case EngineType::Parakeet: return load_family<ParakeetModel>(id, path);
      case EngineType::Moonshine: return load_family<MoonshineModel>(id, path);
      case EngineType::MoonshineStreaming: return load_family<StreamingMoonshineModel>(id, path);
      case EngineType::SenseVoice: return load_family<SenseVoiceModel>(id, path);
      case EngineType::GigaAM: return load_family<GigaAmModel>(id, path);
      case EngineType::Canary: return load_family<CanaryModel>(id, path);
      case EngineType::Cohere: return load_family<CohereModel>(id, path);
      // Leaves the switch for the library load below. Without a default case the compiler can warn
      // when a new engine type is not handled.
      case EngineType::TranscribeCpp: break;
    }
    // A missing library only affects these models; the ONNX families above have already returned.
    if (!library_)
      return fail(fmt::format("Failed to load whisper model {}: {}", id, "the transcription library is not loaded"));
    return load_library_engine(library_, request);
  }

  EngineRunOutcome run(LoadedEngine& engine, const EngineRunRequest& request) override {
    // Library models must leave here, because run_onnx_engine refuses them.
    if (auto* library_model = std::get_if<TranscribeCppEngine>(&engine.model))
      return run_library_engine(*library_model, request);
    const EngineType type = engine_type_of(engine);
    // The settings pointer may be null, which counts as no translation.
    const bool translate = request.settings && request.settings->translate_to_english;
    const auto given = given_language(type, request.resolved_language, translate);
    // The values follow the field order of EngineRunOutcome. An ONNX run reports no detected
    // language, no custom words in the prompt and no language list of its own.
    EngineRunOutcome out{std::string{}, given.language, {}, given.translated, false, {}};
    // The engine may take the buffer behind request.samples when `recording` is set, so the
    // samples must not be read after this call.
    auto text = run_onnx_engine(engine, request.samples, request.resolved_language, translate, request.recording);
    if (text) {
      out.text = std::move(*text);
    } else {
      // A failed run is returned inside the outcome, not thrown, and the language fields stay
      // filled in.
      out.text = fail(std::string(engine_run_failure_prefix(type)) + text.error().display());
    }
    return out;
  }

 private:
  LibraryPtr library_;
};

}  // namespace

std::shared_ptr<EngineBackend> make_engine_backend(LibraryPtr library) {
  return std::make_shared<FamilyBackend>(std::move(library));
}

// Used in load failures only; the spelling differs from the run-failure prefixes, as in "gigaam"
// and "GigaAM". The return after the switch covers a value outside the enum.
std::string_view engine_load_name(EngineType type) {
  switch (type) {
    case EngineType::TranscribeCpp: return "whisper";
    case EngineType::Parakeet: return "parakeet";
    case EngineType::Moonshine: return "moonshine";
    case EngineType::MoonshineStreaming: return "moonshine streaming";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::GigaAM: return "gigaam";
    case EngineType::Canary: return "canary";
    case EngineType::Cohere: return "cohere";
  }
  return "unknown";
}

// Each prefix ends in a colon and a space because the engine's error text is appended directly.
std::string_view engine_run_failure_prefix(EngineType type) {
  switch (type) {
    case EngineType::TranscribeCpp: return "transcribe-cpp transcription failed: ";
    case EngineType::Parakeet: return "Parakeet transcription failed: ";
    case EngineType::Moonshine: return "Moonshine transcription failed: ";
    case EngineType::MoonshineStreaming: return "Moonshine streaming transcription failed: ";
    case EngineType::SenseVoice: return "SenseVoice transcription failed: ";
    case EngineType::GigaAM: return "GigaAM transcription failed: ";
    case EngineType::Canary: return "Canary transcription failed: ";
    case EngineType::Cohere: return "Cohere transcription failed: ";
  }
  return "transcription failed: ";
}

std::string sense_voice_language(const std::string& resolved) {
  // Only exact codes match, without cutting off a region: "en" stays "en", but "en-US" ends as
  // "auto".
  for (const char* code : {"zh", "en", "ja", "ko", "yue"})
    if (resolved == code) return resolved;
  if (resolved == "zh-Hans" || resolved == "zh-Hant") return "zh";
  return "auto";
}

namespace {

// Keeps the text and drops the rest of the result; an error passes through unchanged.
EngineResult<std::string> text_of(EngineResult<engines::TranscriptionResult> r) {
  if (!r) return engines::fail(r.error());
  return std::move(r->text);
}

}  // namespace

EngineResult<std::string> run_onnx_engine(LoadedEngine& engine, std::span<const float> samples,
                                          const std::string& resolved, bool translate_to_english,
                                          std::vector<float>* recording) {
  // std::visit needs a matching overload for every model type the engine can hold, so a new one
  // doesn't compile until it is handled here. The visitor only borrows the samples and the
  // language, which is enough because it lives no longer than the visit.
  struct Visitor {
    std::span<const float> samples;
    const std::string& resolved;
    bool translate;
    std::vector<float>* recording;
    EngineResult<std::string> operator()(TranscribeCppEngine&) const {
      return engines::fail(EngineError::config("a speech-library model is not an ONNX engine"));
    }
    // The model puts the 0.25 s lead-in in front of the samples, once: in the recording's own
    // buffer when it is given.
    EngineResult<std::string> operator()(ParakeetModel& m) const {
      // Moving from the recording leaves the caller's vector without its samples, and `samples`
      // views that same buffer, so only one of the two may be used.
      if (recording) return text_of(m.transcribe_owned(std::move(*recording)));
      return text_of(m.transcribe(samples));
    }
    // The model logs the budget; its variant rate is not exposed, so the base rate applies.
    EngineResult<std::string> operator()(MoonshineModel& m) const {
      const size_t max_length = engines::onnx::moonshine_max_length(samples.size(), MoonshineModel::kTokensPerSecond);
      return text_of(m.transcribe(samples, max_length));
    }
    EngineResult<std::string> operator()(StreamingMoonshineModel& m) const { return text_of(m.transcribe(samples)); }
    EngineResult<std::string> operator()(SenseVoiceModel& m) const {
      // Uses the same mapping as given_language, so the code the model gets and the one reported
      // agree.
      return text_of(m.transcribe(samples, sense_voice_language(resolved), true));
    }
    // The model runs the whole pipeline: mel features, one session run, CTC decoding.
    EngineResult<std::string> operator()(GigaAmModel& m) const { return text_of(m.transcribe(samples)); }
    // Punctuation on; normalisation as the loaded model's own variant has it.
    EngineResult<std::string> operator()(CanaryModel& m) const {
      // Canary is given a source and a target language; equal ones mean plain transcription. "de"
      // runs as de to de, or as de to en with translation on. "auto" becomes "en" here, while
      // given_language reports none for it.
      const std::string source = resolved == "auto" ? std::string("en") : resolved;
      return text_of(m.transcribe(samples, source, translate ? std::string_view("en") : std::string_view(source)));
    }
    // The model maps "auto" and the Chinese scripts, and falls back to English.
    EngineResult<std::string> operator()(CohereModel& m) const { return text_of(m.transcribe(samples, resolved)); }
  };
  return std::visit(Visitor{samples, resolved, translate_to_english, recording}, engine.model);
}

}  // namespace murvelle::transcription
