#pragma once
// Chat completions and model lists from the OpenAI-compatible endpoint of a
// post-processing provider. Calls block their thread and end early when the stop token
// asks; every failure is a message text.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "settings/app_settings.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace murvelle::platform {
class Shell;
}

namespace murvelle::llm_client {

inline constexpr std::string_view kLogTarget = "murvelle_lib::llm_client";
inline constexpr std::string_view kRepositoryUrl = "https://github.com/murvelle/murvelle";
inline constexpr std::string_view kDeepSeekApiHost = "api.deepseek.com";

// A provider that never answers must not hold a dictation: these bound every request.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kChatTimeout{120'000};
inline constexpr std::chrono::milliseconds kModelListTimeout{30'000};
// Error bodies quoted in messages and logs are cut to this many bytes.
inline constexpr size_t kMaxErrorBodyBytes = utils::kMaxQuotedBodyBytes;

struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<bool> exclude;
};

// At most one part is set; each fills the request member of the same name.
struct ReasoningOverrides {
  std::optional<std::string> reasoning_effort;
  std::optional<ReasoningConfig> reasoning;
  std::optional<nlohmann::ordered_json> thinking;
};

struct ChatCompletionRequest {
  std::string model;
  std::optional<std::string> system_prompt;
  std::string user_content;
  std::optional<nlohmann::ordered_json> json_schema;
  ReasoningOverrides reasoning;

  // Compact JSON, members in their fixed order, absent members left out.
  std::string body() const;
};

// The URL without every trailing "/" (and nothing else changed).
std::string trim_trailing_slashes(std::string_view url);

// The DeepSeek API gets "thinking", openrouter "reasoning", every other "reasoning_effort".
ReasoningOverrides disable_thinking_for(const settings::PostProcessProvider& provider);

// A client whose default headers carry the program's identity and the provider's
// authentication ("Bearer", or x-api-key for "anthropic"); none when the key is empty.
Result<platform::http::Client> build_headers(std::string_view provider_id, std::string_view api_key,
                                             std::chrono::milliseconds total_timeout = kChatTimeout);

// "<context> (kind: <classes>[, url: <redacted>])[: caused by: a -> b | : <message>]",
// also logged at error level.
std::string describe_request_error(std::string_view context, const platform::http::Error& error);

using utils::redact_parsed_url;
using utils::redact_url;

// The first choice's content; nullopt when the reply has no choice or no content. With
// `disable_reasoning`, an endpoint that rejects the reasoning fields (400 or 422) is asked
// once more without them, and a success is remembered for its base URL and model. `limit`
// bounds the whole call, that retry included. On a failure, `unreachable` (when given) tells
// whether the endpoint timed out or refused the connection: asking it again at once would
// only wait again.
Result<std::optional<std::string>> send_chat_completion(
    const settings::PostProcessProvider& provider, const std::string& api_key, const std::string& model,
    const std::optional<std::string>& system_prompt, const std::string& user_content,
    const std::optional<nlohmann::ordered_json>& json_schema, bool disable_reasoning, std::stop_token stop = {},
    std::chrono::milliseconds limit = kChatTimeout, bool* unreachable = nullptr);

// The model names the provider lists, in its order; the settings are read, never written.
Result<std::vector<std::string>> fetch_post_process_models(const settings::AppSettings& settings,
                                                           const std::string& provider_id,
                                                           std::stop_token stop = {});
// The same on the stored settings (the body of the model-list command).
Result<std::vector<std::string>> fetch_post_process_models(platform::Shell& app, const std::string& provider_id,
                                                           std::stop_token stop = {});
// Names from a model-list reply: data[].id, else data[].name, else a bare array's strings.
std::vector<std::string> extract_model_names(const nlohmann::json& reply);

// The prompt without "${output}", trimmed.
std::string strip_output_placeholder(std::string_view prompt);
// The reply without one leading "<think>...</think>" block.
std::string_view strip_think_block(std::string_view reply);
// The text without zero-width spaces, joiners and byte-order marks.
std::string strip_invisible_chars(std::string_view text);

// An error body fit for a message: lossy UTF-8, the key replaced by "<redacted>", cut at
// kMaxErrorBodyBytes.
std::string error_body_text(std::string_view body, std::string_view api_key);

}  // namespace murvelle::llm_client
