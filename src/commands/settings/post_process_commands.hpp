#pragma once
// The post-processing configuration commands: the on/off switch (which also switches the
// dictate-with-post-processing shortcut), providers' base URL, API key and model, the
// provider in use, the prompt list and its selection, and the custom words. Each validates
// and changes the record under the settings write lock; a refused call saves nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::commands::settings_commands {

using Reply = Result<nlohmann::ordered_json>;

// What these commands need of the shortcut service and the model listing, which live in
// their own folders. A hook left empty: the shortcut step is skipped (logged at debug);
// the model listing answers that it is not available in this build.
struct PostProcessHooks {
  using ShortcutCall = std::function<Result<void>(platform::Shell&, const settings::ShortcutBinding&)>;
  ShortcutCall register_shortcut;
  ShortcutCall unregister_shortcut;
  // The provider's model names as a JSON list, or the failure text. Runs on a pool thread.
  std::function<Reply(platform::Shell&, const std::string& provider_id)> fetch_models;
};

inline constexpr const char* kPostProcessBindingId = "transcribe_with_post_process";

// Stores the flag, then registers (true) or unregisters (false) the post-processing
// binding when the record has it; whatever the shortcut service answers is dropped.
Reply change_post_process_enabled_setting(platform::Shell& app, const PostProcessHooks& hooks, bool enabled);
// Only the provider "custom" takes a new base URL, stored exactly as received.
Reply change_post_process_base_url_setting(platform::Shell& app, const std::string& provider_id,
                                           const std::string& base_url);
// Never logged.
Reply change_post_process_api_key_setting(platform::Shell& app, const std::string& provider_id,
                                          const std::string& api_key);
Reply change_post_process_model_setting(platform::Shell& app, const std::string& provider_id,
                                        const std::string& model);
Reply set_post_process_provider(platform::Shell& app, const std::string& provider_id);
Reply fetch_post_process_models(platform::Shell& app, const PostProcessHooks& hooks, const std::string& provider_id);

// "prompt_" and the milliseconds since the epoch; when a prompt already holds that id (two
// adds within one millisecond), the next free millisecond after it.
std::string next_prompt_id(const std::vector<settings::LLMPrompt>& prompts, int64_t now_ms);
// Appends the prompt and replies it as {"id","name","prompt"}; the selection stays.
Reply add_post_process_prompt(platform::Shell& app, const std::string& name, const std::string& prompt);
Reply update_post_process_prompt(platform::Shell& app, const std::string& id, const std::string& name,
                                 const std::string& prompt);
// Removes every prompt with the id, but never the last one: a list of one, or a delete that
// would take all that remain, is refused. A deleted selection moves to the first prompt left.
Reply delete_post_process_prompt(platform::Shell& app, const std::string& id);
Reply set_post_process_selected_prompt(platform::Shell& app, const std::string& id);
// Stored as received: order, duplicates and spaces kept.
Reply update_custom_words(platform::Shell& app, const std::vector<std::string>& words);

}  // namespace murvelle::commands::settings_commands
