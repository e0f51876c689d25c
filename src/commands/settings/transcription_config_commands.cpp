/*
 * Each command here turns one request into a small change function and hands it to store, which
 * runs it through the settings store and answers with JSON null or the error. The plain text
 * settings differ only in the field they assign and share store_text. The list commands check ids
 * inside the change function, so the check and the edit see the same settings record, and a failed
 * check leaves the list as it was.
 */
#include "commands/settings/transcription_config_commands.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "commands/settings/settings_commands.hpp"
#include "lib/logging.hpp"
#include "settings/enums.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::commands::settings_commands {
namespace {

using Json = nlohmann::ordered_json;
using settings::AppSettings;
using settings::LlmConfig;

Reply store(platform::Shell& app, const std::function<Result<void>(AppSettings&)>& change) {
  auto saved = settings::update_settings_checked(app, change);
  if (!saved) return tl::unexpected(saved.error());
  return Json(nullptr);
}

// Field is a pointer to a member of AppSettings fixed at compile time, so each text setting gets
// its own instance and no lookup by name happens at run time. The field must accept assignment
// from std::string.
template <auto Field>
Reply store_text(platform::Shell& app, const std::string& value) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    s.*Field = value;
    return {};
  });
}

std::string not_found(std::string_view id) { return fmt::format("LLM config with ID '{}' not found", id); }

bool holds(const std::vector<LlmConfig>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const LlmConfig& c) { return c.id == id; });
}

}  // namespace

Reply change_transcription_source_setting(platform::Shell& app, const std::string& source) {
  auto value = settings::TranscriptionSource::Local;
  if (auto named = settings::from_name<settings::TranscriptionSource>(source))
    value = *named;
  else
    // Local, not the record's default (api): an unknown choice must not send audio away.
    logging::warn(kLogTarget, "Invalid transcription source '{}', defaulting to local", source);
  return store(app, [&](AppSettings& s) -> Result<void> {
    s.transcription_source = value;
    return {};
  });
}

Reply change_api_key_setting(platform::Shell& app, const std::string& key) {
  return store_text<&AppSettings::api_key>(app, key);
}
Reply change_api_model_setting(platform::Shell& app, const std::string& model) {
  return store_text<&AppSettings::api_model>(app, model);
}
Reply change_api_endpoint_setting(platform::Shell& app, const std::string& endpoint) {
  return store_text<&AppSettings::api_endpoint>(app, endpoint);
}
Reply change_api_prompt_setting(platform::Shell& app, const std::string& prompt) {
  return store_text<&AppSettings::api_prompt>(app, prompt);
}

Reply add_llm_config(platform::Shell& app, const LlmConfig& config) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    if (holds(s.llm_configs, config.id))
      return fail(fmt::format("LLM config with ID '{}' already exists", config.id));
    s.llm_configs.push_back(config);
    return {};
  });
}

Reply update_llm_config(platform::Shell& app, const LlmConfig& config) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    auto it = std::find_if(s.llm_configs.begin(), s.llm_configs.end(),
                           [&](const LlmConfig& c) { return c.id == config.id; });
    if (it == s.llm_configs.end()) return fail(not_found(config.id));
    *it = config;
    return {};
  });
}

Reply remove_llm_config(platform::Shell& app, const std::string& id) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // erase_if returns how many entries went, which tells an unknown id from a removal without a
    // search beforehand.
    const auto removed = std::erase_if(s.llm_configs, [&](const LlmConfig& c) { return c.id == id; });
    if (removed == 0) return fail(not_found(id));
    return {};
  });
}

Reply reorder_llm_configs(platform::Shell& app, const std::vector<std::string>& ids) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // Every id is checked before anything is built, so the find_if below has a match to
    // dereference for each of them.
    for (const auto& id : ids)
      if (!holds(s.llm_configs, id)) return fail(not_found(id));
    std::vector<LlmConfig> ordered;
    ordered.reserve(s.llm_configs.size());
    // Views into ids, which outlives the set; they mark what has already been placed.
    std::set<std::string_view> named;
    for (const auto& id : ids) {
      // A repeated id would copy its entry twice.
      if (!named.insert(id).second) continue;
      ordered.push_back(*std::find_if(s.llm_configs.begin(), s.llm_configs.end(),
                                      [&](const LlmConfig& c) { return c.id == id; }));
    }
    // With entries a, b, c and ids c, a, c the first loop yields c, a and this one adds b. Empty
    // ids leave the order as it was.
    for (const auto& c : s.llm_configs)
      if (!named.contains(c.id)) ordered.push_back(c);
    // Moved in only now because both loops read the old list.
    s.llm_configs = std::move(ordered);
    return {};
  });
}

}  // namespace murvelle::commands::settings_commands
