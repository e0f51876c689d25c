/*
 * Edits the post-processing part of the settings: the on/off switch, providers with their keys and
 * models, prompts, and the custom words. Nearly every command passes a small change function to
 * one shared save helper; the function checks ids against the settings it is given and edits them
 * only if they pass. Work outside the settings, such as switching the shortcut or fetching a model
 * list, goes through hooks that may be empty.
 */
#include "commands/settings/post_process_commands.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "commands/settings/settings_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::commands::settings_commands {
namespace {

using Json = nlohmann::ordered_json;
using settings::AppSettings;
using settings::LLMPrompt;
using settings::PostProcessProvider;

// Runs the change inside the settings update and replies null once it is saved. An error returned
// by the change comes back as the reply in the same way as a failed save.
Reply store(platform::Shell& app, const std::function<Result<void>(AppSettings&)>& change) {
  auto saved = settings::update_settings_checked(app, change);
  if (!saved) return tl::unexpected(saved.error());
  return Json(nullptr);
}

// The pointer leads into the settings passed in, so it may be used only inside the change function
// and before the provider list is altered. Null means no such id; with duplicates the first one
// wins.
PostProcessProvider* find_provider(AppSettings& s, std::string_view id) {
  auto it = std::find_if(s.post_process_providers.begin(), s.post_process_providers.end(),
                         [&](const PostProcessProvider& p) { return p.id == id; });
  return it == s.post_process_providers.end() ? nullptr : &*it;
}

// The same rules apply to this pointer: it is invalid once a prompt is added or erased.
LLMPrompt* find_prompt(AppSettings& s, std::string_view id) {
  auto it = std::find_if(s.post_process_prompts.begin(), s.post_process_prompts.end(),
                         [&](const LLMPrompt& p) { return p.id == id; });
  return it == s.post_process_prompts.end() ? nullptr : &*it;
}

std::string provider_not_found(std::string_view id) { return fmt::format("Provider '{}' not found", id); }
std::string prompt_not_found(std::string_view id) { return fmt::format("Prompt with id '{}' not found", id); }

// One entry of a provider-keyed map, for a provider that exists.
template <auto Map>
Reply store_for_provider(platform::Shell& app, const std::string& provider_id, const std::string& value) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // Checked first because the indexing below creates missing entries, so a mistyped id would
    // otherwise leave a stray key in the map. For a known provider the value is added or
    // overwritten, and an empty value is stored as it is.
    if (!find_provider(s, provider_id)) return fail(provider_not_found(provider_id));
    (s.*Map)[provider_id] = value;
    return {};
  });
}

}  // namespace

Reply change_post_process_enabled_setting(platform::Shell& app, const PostProcessHooks& hooks, bool enabled) {
  // A copy, because the settings seen by the change function are not available after the save,
  // when the shortcut is switched.
  std::optional<settings::ShortcutBinding> binding;
  auto saved = store(app, [&](AppSettings& s) -> Result<void> {
    s.post_process_enabled = enabled;
    // A missing binding is no error: the switch is still saved and the shortcut step is skipped.
    if (auto it = s.bindings.find(kPostProcessBindingId); it != s.bindings.end()) binding = it->second;
    return {};
  });
  // After the save: registering reads the settings again to pick the keyboard implementation.
  // A failed save changed nothing, so the shortcut stays as it was.
  if (saved && binding) {
    const auto& call = enabled ? hooks.register_shortcut : hooks.unregister_shortcut;
    if (call)
      (void)call(app, *binding);  // the shortcut service reports its own failures
    else
      logging::debug(kLogTarget, "No shortcut service in this build; '{}' left as it was", binding->id);
  }
  // The reply reflects the save alone; what the shortcut hook returns does not alter it.
  return saved;
}

Reply change_post_process_base_url_setting(platform::Shell& app, const std::string& provider_id,
                                           const std::string& base_url) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    auto* provider = find_provider(s, provider_id);
    // An unknown provider is refused before its label is used in the message below.
    if (!provider) return fail(provider_not_found(provider_id));
    // The id decides, not the stored flag: a file edited by hand cannot open a fixed provider.
    if (provider_id != "custom")
      return fail(fmt::format("Provider '{}' does not allow editing the base URL", provider->label));
    provider->base_url = base_url;
    return {};
  });
}

Reply change_post_process_api_key_setting(platform::Shell& app, const std::string& provider_id,
                                          const std::string& api_key) {
  return store_for_provider<&AppSettings::post_process_api_keys>(app, provider_id, api_key);
}

Reply change_post_process_model_setting(platform::Shell& app, const std::string& provider_id,
                                        const std::string& model) {
  return store_for_provider<&AppSettings::post_process_models>(app, provider_id, model);
}

// Only a listed provider can become the current one, which keeps the stored id from pointing at
// nothing.
Reply set_post_process_provider(platform::Shell& app, const std::string& provider_id) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    if (!find_provider(s, provider_id)) return fail(provider_not_found(provider_id));
    s.post_process_provider_id = provider_id;
    return {};
  });
}

Reply fetch_post_process_models(platform::Shell& app, const PostProcessHooks& hooks, const std::string& provider_id) {
  // Without the hook the command still replies, with the dispatcher's text for an unavailable
  // command.
  if (!hooks.fetch_models) return fail(ipc::not_available("fetch_post_process_models"));
  return hooks.fetch_models(app, provider_id);
}

// Starts from the current time in milliseconds and counts up until the id is free. With
// prompt_1000 and prompt_1001 taken and a time of 1000, the result is prompt_1002. This keeps
// prompts added within the same millisecond apart, and the search ends because the list is finite.
std::string next_prompt_id(const std::vector<LLMPrompt>& prompts, int64_t now_ms) {
  for (int64_t ms = now_ms;; ++ms) {
    std::string id = fmt::format("prompt_{}", ms);
    if (std::none_of(prompts.begin(), prompts.end(), [&](const LLMPrompt& p) { return p.id == id; })) return id;
  }
}

Reply add_post_process_prompt(platform::Shell& app, const std::string& name, const std::string& prompt) {
  // Declared outside the change function so that the reply carries exactly the id that was stored.
  LLMPrompt added;
  auto saved = store(app, [&](AppSettings& s) -> Result<void> {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The id is chosen against the same list the prompt is then appended to, so it is unique at
    // the moment of the insertion.
    added = LLMPrompt{next_prompt_id(s.post_process_prompts, now.count()), name, prompt};
    s.post_process_prompts.push_back(added);
    return {};
  });
  if (!saved) return saved;
  Json reply;
  reply["id"] = added.id;
  reply["name"] = added.name;
  reply["prompt"] = added.prompt;
  return reply;
}

Reply update_post_process_prompt(platform::Shell& app, const std::string& id, const std::string& name,
                                 const std::string& prompt) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // Name and text are both replaced while the id stays, so a selection of this prompt remains
    // valid.
    auto* found = find_prompt(s, id);
    if (!found) return fail(prompt_not_found(id));
    found->name = name;
    found->prompt = prompt;
    return {};
  });
}

Reply delete_post_process_prompt(platform::Shell& app, const std::string& id) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    auto& prompts = s.post_process_prompts;
    // This comes before the id lookup, so with a single prompt even an unknown id gets this
    // message. An empty list is refused here too.
    if (prompts.size() < 2) return fail("Cannot delete the last prompt");
    // Counting all matches covers duplicate ids. For ids a, a, b, deleting a removes two of three
    // and leaves b; for a, a, both would go, so the request is refused.
    const auto matches = std::count_if(prompts.begin(), prompts.end(), [&](const LLMPrompt& p) { return p.id == id; });
    if (matches == 0) return fail(prompt_not_found(id));
    // Prompts sharing the id would all go: the list must keep one.
    if (static_cast<size_t>(matches) == prompts.size()) return fail("Cannot delete the last prompt");
    std::erase_if(prompts, [&](const LLMPrompt& p) { return p.id == id; });
    // Must follow the erasure, so that the first prompt is one that survived. The checks above
    // guarantee that the list is not empty here.
    if (s.post_process_selected_prompt_id == id) s.post_process_selected_prompt_id = prompts.front().id;
    return {};
  });
}

Reply set_post_process_selected_prompt(platform::Shell& app, const std::string& id) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // Keeps the selection on an existing prompt; the deletion above keeps the same rule when it
    // removes the selected one.
    if (!find_prompt(s, id)) return fail(prompt_not_found(id));
    s.post_process_selected_prompt_id = id;
    return {};
  });
}

Reply update_custom_words(platform::Shell& app, const std::vector<std::string>& words) {
  return store(app, [&](AppSettings& s) -> Result<void> {
    // Replaces the whole list instead of adding to it, so an empty list removes all custom words.
    s.custom_words = words;
    return {};
  });
}

}  // namespace murvelle::commands::settings_commands
