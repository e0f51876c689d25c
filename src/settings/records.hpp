#pragma once
// The records nested in the settings: shortcut bindings, post-processing providers and
// prompts, cloud transcription configurations, and the map of provider API keys.
// Each is read from an object (unknown keys skipped, optional fields defaulted) or from
// an array of its fields in declaration order.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/enums.hpp"
#include "settings/json_text.hpp"
#include "utils/result.hpp"

namespace murvelle::settings {

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;  // key names joined by "+"
  std::string current_binding;

  static Result<ShortcutBinding> deserialize(nlohmann::json value);
  nlohmann::json to_json() const;
  void write(JsonText& out) const;
  bool operator==(const ShortcutBinding&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;

  static Result<PostProcessProvider> deserialize(nlohmann::json value);
  nlohmann::json to_json() const;
  void write(JsonText& out) const;
  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;  // "${output}" marks where the transcript goes

  static Result<LLMPrompt> deserialize(nlohmann::json value);
  nlohmann::json to_json() const;
  void write(JsonText& out) const;
  bool operator==(const LLMPrompt&) const = default;
};

struct LlmConfig {
  std::string id;
  std::string name;
  LlmProviderType provider_type = LlmProviderType::Gemini;
  std::string endpoint;
  std::string api_key;
  std::string model;
  std::string prompt;
  std::string keywords;
  bool enabled = true;

  static Result<LlmConfig> deserialize(nlohmann::json value);
  nlohmann::json to_json() const;
  void write(JsonText& out) const;
  // "LlmConfig { id: ..., api_key: \"<redacted:Nchars>\", ... }": never the key itself.
  std::string debug_text(bool alternate = false) const;
  bool operator==(const LlmConfig&) const = default;
};

// Provider id -> API key. Its own type so that its diagnostic text can only show
// which providers have a key.
class SecretMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  // "<redacted keys for: [\"groq\", \"openai\"]>": the ids with a non-empty key, sorted.
  std::string redacted() const;
};

using BindingMap = std::map<std::string, ShortcutBinding>;
using StringMap = std::map<std::string, std::string>;

// "<empty>" or "<redacted:{N}chars>" with N the number of Unicode scalar values.
std::string redact_key(std::string_view key);

Result<BindingMap> read_bindings(nlohmann::json value);
Result<std::vector<PostProcessProvider>> read_post_process_providers(nlohmann::json value);
Result<std::vector<LLMPrompt>> read_post_process_prompts(nlohmann::json value);
Result<std::vector<LlmConfig>> read_llm_configs(nlohmann::json value);

}  // namespace murvelle::settings
