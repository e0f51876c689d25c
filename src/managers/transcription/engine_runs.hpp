#pragma once
// Loading each engine family and running a loaded engine over a finished recording.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/model_info.hpp"
#include "engines/engine.hpp"
#include "managers/transcription/loaded_engine.hpp"
#include "settings/app_settings.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

struct EngineRunRequest {
  std::span<const float> samples;          // 16 kHz mono, never empty
  std::string resolved_language;           // "auto" means detect
  const settings::AppSettings* settings = nullptr;
  std::vector<std::string> model_languages;  // the record's list
  std::string model_id;
  // The buffer `samples` views, when the caller gives it up: an engine that needs the samples
  // in another layout builds it there instead of in a second copy. Null: the caller keeps it.
  std::vector<float>* recording = nullptr;
};

struct EngineRunOutcome {
  Result<std::string> text;  // the error carries the family's message
  std::optional<std::string> given_language;
  std::optional<std::string> detected_language;
  bool translated = false;
  bool custom_words_in_prompt = false;
  // Set by engines that report their own language list.
  std::optional<std::vector<std::string>> model_languages;
};

class ModelDirectory;

struct EngineLoadRequest {
  const catalog::ModelInfo& info;
  const std::filesystem::path& path;
  std::optional<uint32_t> device_index;  // an explicit library device (headless runs)
  const settings::AppSettings& settings;
  ModelDirectory& models;  // told what the library reports about the model
};

// Loads engines and runs them. The manager calls it without holding any of its locks.
class EngineBackend {
 public:
  virtual ~EngineBackend() = default;
  // The error is the complete load-failure text ("Failed to load gigaam model …").
  virtual Result<LoadedEngine> load(const EngineLoadRequest& request) = 0;
  // May throw; the caller treats that as a crashed engine.
  virtual EngineRunOutcome run(LoadedEngine& engine, const EngineRunRequest& request) = 0;
};

// The families of this build, loaded and run as the engine library offers them; library
// models through `library` (none: such models fail to load).
std::shared_ptr<EngineBackend> make_engine_backend(LibraryPtr library = nullptr);

// The speech-library load and run of a model.
Result<LoadedEngine> load_library_engine(const LibraryPtr& library, const EngineLoadRequest& request);
EngineRunOutcome run_library_engine(TranscribeCppEngine& engine, const EngineRunRequest& request);

// The family name in load-failure texts ("gigaam", "SenseVoice", …).
std::string_view engine_load_name(catalog::EngineType type);
// The prefix of a family's run-failure text ("GigaAM transcription failed: ").
std::string_view engine_run_failure_prefix(catalog::EngineType type);

// SenseVoice's language code for a resolved code: zh, en, ja, ko, yue as they are,
// zh-Hans/zh-Hant as zh, everything else auto.
std::string sense_voice_language(const std::string& resolved);

// One ONNX engine over the recording (a library model is refused). `recording`, when given, is
// the buffer `samples` views, which the engine may take.
engines::EngineResult<std::string> run_onnx_engine(LoadedEngine& engine, std::span<const float> samples,
                                                   const std::string& resolved, bool translate_to_english,
                                                   std::vector<float>* recording = nullptr);

}  // namespace murvelle::transcription
