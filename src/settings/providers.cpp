/*
 * Supplies the built-in post-processing providers and merges them into loaded settings. The
 * provider table is the single source: the default key and model maps take their ids from it, and
 * the merge walks it to add what is missing. A new table entry therefore reaches all three places
 * without further edits.
 */
#include <algorithm>
#include <string_view>

#include "lib/logging.hpp"
#include "settings/app_settings.hpp"
#include "settings/service_hosts.hpp"

namespace murvelle::settings {

std::string default_api_endpoint() {
  return "https://" + std::string(hosts::kGeminiApi) + "/v1beta/openai/chat/completions";
}

std::vector<PostProcessProvider> default_post_process_providers() {
  // The two flags are easy to swap: first whether the base URL may be edited, then whether
  // structured output is supported. Every entry gets "/models" as its models endpoint.
  auto provider = [](std::string_view id, std::string_view label, std::string base_url, bool editable,
                     bool structured) {
    return PostProcessProvider{std::string(id), std::string(label), std::move(base_url), editable, "/models",
                               structured};
  };
  auto https = [](std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
  };
  // Order matters, as entries missing from existing settings are appended in this sequence. Only
  // the last entry has an editable URL.
  return {
      provider("openai", "OpenAI", https(hosts::kOpenAi, "/v1"), false, true),
      provider("zai", "Z.AI", https(hosts::kZai, "/api/paas/v4"), false, true),
      provider("openrouter", "OpenRouter", https(hosts::kOpenRouter, "/api/v1"), false, true),
      provider("anthropic", "Anthropic", https(hosts::kAnthropic, "/v1"), false, false),
      provider("groq", "Groq", https(hosts::kGroq, "/openai/v1"), false, false),
      provider("cerebras", "Cerebras", https(hosts::kCerebras, "/v1"), false, true),
      provider("bedrock_mantle", "AWS Bedrock (Mantle)", https(hosts::kBedrockMantleUsEast1, "/v1"), false, true),
      // A server of the user's choice; by default one on this machine.
      provider("custom", "Custom", "http://" + std::string(hosts::kLoopback) + ":11434/v1", true, false),
  };
}

// Every built-in id gets an entry with an empty key, so a lookup by id finds one before the user
// has entered anything.
SecretMap default_post_process_api_keys() {
  SecretMap out;
  for (const auto& p : default_post_process_providers()) out.emplace(p.id, "");
  return out;
}

StringMap default_post_process_models() {
  StringMap out;
  for (const auto& p : default_post_process_providers()) out.emplace(p.id, "");
  return out;
}

// Returns true when anything was added or refreshed. A second call straight after finds nothing to
// do and returns false.
bool ensure_post_process_defaults(AppSettings& settings) {
  bool changed = false;
  for (auto& builtin : default_post_process_providers()) {
    auto& list = settings.post_process_providers;
    // Matching is by id alone. An existing entry keeps its label, URLs and position even where
    // they differ from the table.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == builtin.id; });
    if (it == list.end()) {
      list.push_back(builtin);
      changed = true;
    } else if (it->supports_structured_output != builtin.supports_structured_output) {
      // The program's knowledge of the service, not a user choice: always refreshed.
      logging::debug("murvelle_lib::settings", "Updating supports_structured_output for provider '{}' from {} to {}",
                     builtin.id, it->supports_structured_output, builtin.supports_structured_output);
      it->supports_structured_output = builtin.supports_structured_output;
      changed = true;
    }
    // try_emplace leaves a stored key alone and reports true only on insertion. The |= always
    // evaluates its right side, whereas a short-circuiting || would skip the insertion once
    // `changed` is set.
    changed |= settings.post_process_api_keys.try_emplace(builtin.id).second;
    changed |= settings.post_process_models.try_emplace(builtin.id).second;
  }
  return changed;
}

}  // namespace murvelle::settings
