#pragma once
// The model records shared by the registry, the catalogue, discovery, the
// transcription manager and the commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvelle::catalog {

// Declaration order is the order the UI and the JSON form know.
enum class EngineType {
  TranscribeCpp,
  Parakeet,
  Moonshine,
  MoonshineStreaming,
  SenseVoice,
  GigaAM,
  Canary,
  Cohere,
};

std::string_view engine_type_name(EngineType type);
std::optional<EngineType> engine_type_from_name(std::string_view name);

struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  bool operator==(const UrlSource&) const = default;
};

struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;  // branch or commit, "main" by default
  bool operator==(const HuggingFaceSource&) const = default;
};

struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};

using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  ModelSource source = LocalSource{};
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::TranscribeCpp;
  float accuracy_score = 0.0f;
  float speed_score = 0.0f;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;
  // Whether this build can transcribe with it; filled by the model manager.
  bool runnable = false;

  bool operator==(const ModelInfo&) const = default;
};

// JSON forms: keys in field order. `Url` is {"Url":{"url":..,"sha256":..|null}},
// `HuggingFace` is {"HuggingFace":{"repo_id":..,"revision":..}}, `Local` is "Local".
nlohmann::ordered_json to_json(const ModelSource& source);
nlohmann::ordered_json to_json(const ModelInfo& info);

// "zh-Hans"/"zh-Hant" become "zh"; later repeats are dropped; first-seen order kept.
std::vector<std::string> normalize_language_codes(const std::vector<std::string>& codes);

// A byte count in whole MiB, remainder dropped.
constexpr std::uint64_t bytes_to_mb(std::uint64_t bytes) { return bytes / 1048576u; }

}  // namespace murvelle::catalog
