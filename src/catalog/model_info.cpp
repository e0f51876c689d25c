/*
 * Turns model records into ordered JSON and maps engine types to their names and back. A ModelInfo
 * is written key by key, with the nested source, the engine name and the scores passing through
 * the helpers here; ordered_json keeps insertion order, so the order of the assignments is the
 * order of the output. The language-code clean-up stands apart and works on plain string lists.
 */
#include "catalog/model_info.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace murvelle::catalog {

namespace {
// Indexed by the enum's numeric value, so the entries must stay in the declaration order of
// EngineType; a swapped pair would mislabel models in both directions.
constexpr std::array<std::string_view, 8> kEngineNames = {
    "TranscribeCpp", "Parakeet", "Moonshine", "MoonshineStreaming",
    "SenseVoice",    "GigaAM",   "Canary",    "Cohere"};
// A 32-bit score in its shortest decimal form (0.9, not 0.8999999761581421); not finite: null.
nlohmann::ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  // to_chars writes no terminator and strtod needs one; the shortest form of a float is far below
  // 32 characters, so there is room for it.
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  *end = '\0';
  return std::strtod(buf, nullptr);
}
}  // namespace

std::string_view engine_type_name(EngineType type) {
  return kEngineNames[static_cast<std::size_t>(type)];
}

// Exact, case-sensitive linear search: "Canary" is found at index 6, which is EngineType::Canary,
// while "canary" gives nullopt.
std::optional<EngineType> engine_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEngineNames.size(); ++i) {
    if (kEngineNames[i] == name) return static_cast<EngineType>(i);
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const ModelSource& source) {
  using nlohmann::ordered_json;
  if (const auto* url = std::get_if<UrlSource>(&source)) {
    ordered_json inner = ordered_json::object();
    inner["url"] = url->url;
    inner["sha256"] = url->sha256 ? ordered_json(*url->sha256) : ordered_json(nullptr);
    ordered_json out = ordered_json::object();
    out["Url"] = std::move(inner);
    return out;
  }
  if (const auto* hf = std::get_if<HuggingFaceSource>(&source)) {
    ordered_json inner = ordered_json::object();
    inner["repo_id"] = hf->repo_id;
    inner["revision"] = hf->revision;
    ordered_json out = ordered_json::object();
    out["HuggingFace"] = std::move(inner);
    return out;
  }
  return "Local";
}

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["source"] = to_json(m.source);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  j["accuracy_score"] = f32_json(m.accuracy_score);
  j["speed_score"] = f32_json(m.speed_score);
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["supports_language_selection"] = m.supports_language_selection;
  j["is_custom"] = m.is_custom;
  j["supports_streaming"] = m.supports_streaming;
  j["supports_language_detection"] = m.supports_language_detection;
  j["runnable"] = m.runnable;
  return j;
}

std::vector<std::string> normalize_language_codes(const std::vector<std::string>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (const auto& code : codes) {
    // Mapped before the duplicate search, so {"zh-Hans", "en", "zh-Hant"} gives {"zh", "en"}: the
    // last code finds the "zh" already stored.
    std::string c = (code == "zh-Hans" || code == "zh-Hant") ? std::string("zh") : code;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace murvelle::catalog
