/*
 * Asks a provider for its models with a GET on its "/models" path and turns the JSON reply into a
 * list of names. The overload that takes the shell only loads the stored settings and passes them
 * on. The other one checks provider and key before it touches the network, then judges transport,
 * status, body and JSON in that order and turns each failure into a message text.
 */
#include <fmt/format.h>

#include "lib/logging.hpp"
#include "llm_client/llm_client.hpp"
#include "settings/settings_store.hpp"
#include "utils/strict_json.hpp"
#include "utils/text.hpp"

namespace murvelle::llm_client {

namespace http = platform::http;

// Order and duplicates are kept as sent, and entries without a usable name are skipped.
// {"data":[{"id":"a","name":"A"},{"name":"B"},7]} gives "a" and "B".
std::vector<std::string> extract_model_names(const nlohmann::json& reply) {
  std::vector<std::string> names;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_array()) {
      for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        auto name = entry.find("name");
        // An id that is present but not a string falls through to the name.
        if (id != entry.end() && id->is_string())
          names.push_back(id->get<std::string>());
        else if (name != entry.end() && name->is_string())
          names.push_back(name->get<std::string>());
      }
      // An object with a data array ends here even when it gave no names; one without falls
      // through and yields an empty list, not an error.
      return names;
    }
  }
  if (reply.is_array())
    for (const auto& entry : reply)
      if (entry.is_string()) names.push_back(entry.get<std::string>());
  return names;
}

Result<std::vector<std::string>> fetch_post_process_models(const settings::AppSettings& settings,
                                                           const std::string& provider_id, std::stop_token stop) {
  const settings::PostProcessProvider* provider = nullptr;
  for (const auto& p : settings.post_process_providers)
    if (p.id == provider_id) {
      provider = &p;
      break;
    }
  if (!provider) return fail(fmt::format("Provider '{}' not found", provider_id));
  if (provider_id == "apple_intelligence")
    return fail("Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later.");
  // Stays empty when no key is stored, which the check below treats like a key of blanks.
  std::string key;
  if (auto it = settings.post_process_api_keys.find(provider_id); it != settings.post_process_api_keys.end())
    key = it->second;
  // A local server ("custom") may list its models without a key.
  if (utils::trim_unicode(key).empty() && provider_id != "custom")
    return fail(fmt::format("API key is required for {}. Please add an API key to list available models.",
                            provider->label));

  const std::string url = trim_trailing_slashes(provider->base_url) + "/models";
  logging::debug(kLogTarget, "Fetching models from: {}", redact_url(url));
  auto client = build_headers(provider_id, key, kModelListTimeout);
  if (!client) return fail(client.error());
  auto response = client->send(http::Request("GET", url), stop);
  if (!response) return fail(describe_request_error("Failed to fetch models", response.error()));
  auto origin = utils::parse_url(response->url);
  logging::debug(kLogTarget, "Model list response received with status {} over {} from {}",
                 http::status_text(response->status), response->version,
                 origin ? redact_parsed_url(std::move(*origin)) : redact_url(response->url));
  // The status is judged before the body error, so a rejected request is reported with its status
  // even when its body could not be read.
  if (!response->success()) {
    std::string text = response->body_error
                           ? describe_request_error("Failed to read model list error", *response->body_error)
                           : error_body_text(response->body, key);
    return fail(fmt::format("Model list request failed ({}): {}", http::status_text(response->status), text));
  }
  if (response->body_error)
    return fail(describe_request_error("Failed to parse model list response", *response->body_error));
  // Any shape is accepted here, repeated members included (the last one counts).
  auto value = utils::read_json_strict(response->body, [](std::span<const std::string>, std::string_view) { return false; });
  if (!value) {
    // A parse failure is wrapped as a decode error so that it is worded and logged like a
    // transport failure.
    http::Error decode{http::kDecode, std::nullopt, value.error(), {}, false};
    return fail(describe_request_error("Failed to parse model list response", decode));
  }
  return extract_model_names(*value);
}

Result<std::vector<std::string>> fetch_post_process_models(platform::Shell& app, const std::string& provider_id,
                                                           std::stop_token stop) {
  // The loaded settings are a temporary that lives until the call returns, so the provider pointer
  // taken inside stays valid.
  return fetch_post_process_models(settings::load_settings(app), provider_id, stop);
}

}  // namespace murvelle::llm_client
