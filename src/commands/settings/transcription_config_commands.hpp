#pragma once
// The transcription source, the single cloud endpoint's key, model, endpoint and prompt,
// and the ordered list of cloud transcription configurations. Values are stored exactly as
// received and take effect when the transcription code next reads the settings; nothing is
// logged that could carry a key. A refused call saves nothing.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::commands::settings_commands {

using Reply = Result<nlohmann::ordered_json>;

// "local" or "api", exactly; any other text stores local with a warning.
Reply change_transcription_source_setting(platform::Shell& app, const std::string& source);
Reply change_api_key_setting(platform::Shell& app, const std::string& key);
Reply change_api_model_setting(platform::Shell& app, const std::string& model);
Reply change_api_endpoint_setting(platform::Shell& app, const std::string& endpoint);
Reply change_api_prompt_setting(platform::Shell& app, const std::string& prompt);

// Appends; an id already in the list is refused.
Reply add_llm_config(platform::Shell& app, const settings::LlmConfig& config);
// Replaces the first entry with the id, in place.
Reply update_llm_config(platform::Shell& app, const settings::LlmConfig& config);
// Removes every entry with the id.
Reply remove_llm_config(platform::Shell& app, const std::string& id);
// The named entries first, in the order given, then the rest in their old order. Every id
// must name an entry; an id named twice counts once, so no entry is ever doubled.
Reply reorder_llm_configs(platform::Shell& app, const std::vector<std::string>& ids);

}  // namespace murvelle::commands::settings_commands
