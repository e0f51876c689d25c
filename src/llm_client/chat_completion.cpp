/*
 * Sends a chat completion request to an HTTP endpoint and returns the text of the first choice.
 * When a request that carried reasoning fields is answered with 400 or 422, send_chat_completion
 * posts it once more without them, within the same overall deadline. If that retry succeeds, the
 * base URL and model go into a process-wide set, and later calls leave the fields out from the
 * start. Transport and parse errors pass through describe_request_error, which both logs the
 * message and returns it, with URLs redacted.
 */
#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "llm_client/llm_client.hpp"
#include "utils/strict_json.hpp"
#include "utils/text.hpp"

namespace murvelle::llm_client {

namespace http = platform::http;
using nlohmann::ordered_json;

namespace {

// Keeps an error message to a bounded number of causes when the chain is long.
constexpr size_t kMaxCauses = 16;

// Endpoints and models that refused the reasoning fields once: base URL "|" model.
struct SkipKeys {
  // Guards keys, which calls on different threads share.
  std::mutex mutex;
  std::set<std::string> keys;
};
SkipKeys& skip_keys() {
  // Built on first use, which C++ makes thread-safe for a local static. The set lives in memory
  // only, so a restarted program learns the refusals again.
  static SkipKeys keys;
  return keys;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 passes through
// unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The reply's shape: "choices" (array) of objects with "message" (object) whose "content"
// is a string or null. Only these members may not repeat; the rest is ignored.
bool listed_member(std::span<const std::string> path, std::string_view name) {
  if (path.empty()) return name == "choices";
  // An array step stands in the path as "[]". The "content" of a choice's message is therefore
  // tested with the path "choices", "[]", "message".
  if (path.size() == 2 && path[0] == "choices" && path[1] == "[]") return name == "message";
  if (path.size() == 3 && path[0] == "choices" && path[2] == "message") return name == "content";
  return false;
}

// An error means the reply has the wrong shape. An empty optional means a well-formed reply
// without text: no choices, or a first message whose content is absent or null.
Result<std::optional<std::string>> read_reply(std::string_view body) {
  auto value = utils::read_json_strict(body, &listed_member);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("invalid type: expected a chat completion object");
  auto choices = value->find("choices");
  if (choices == value->end()) return fail("missing field `choices`");
  if (!choices->is_array()) return fail("invalid type for `choices`: expected an array");
  std::optional<std::string> first;
  // Every choice is checked although only the first one's text is kept, so a malformed second
  // choice fails the whole reply.
  for (size_t i = 0; i < choices->size(); ++i) {
    const auto& choice = (*choices)[i];
    if (!choice.is_object()) return fail("invalid type for `choices[" + std::to_string(i) + "]`: expected an object");
    auto message = choice.find("message");
    if (message == choice.end()) return fail("missing field `message`");
    if (!message->is_object()) return fail("invalid type for `message`: expected an object");
    auto content = message->find("content");
    std::optional<std::string> text;
    if (content != message->end() && !content->is_null()) {
      if (!content->is_string()) return fail("invalid type for `content`: expected a string");
      text = content->get<std::string>();
    }
    if (i == 0) first = std::move(text);
  }
  return first;
}

// A deadline passed or no connection came about: the endpoint gave no answer at all.
bool no_answer(const http::Error& error) {
  // A cancelled request does not count, whatever its kind bits say: the caller ended it, which
  // tells nothing about the endpoint.
  return !error.cancelled && (error.kinds & (http::kTimeout | http::kConnect)) != 0;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left gives 0 and counts as no time; past the deadline the
  // result is zero or negative.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

std::string response_origin(const http::Response& r) {
  auto url = utils::parse_url(r.url);
  return url ? redact_parsed_url(std::move(*url)) : redact_url(r.url);
}

}  // namespace

// "/v1//" becomes "/v1", and a string of slashes alone becomes empty. Spellings that differ only
// in trailing slashes thus share one request URL and one skip key.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string ChatCompletionRequest::body() const {
  // ordered_json keeps the order of insertion, so the members are sent in the order they are set
  // here. Optional parts that are not set are left out altogether instead of being sent as null.
  ordered_json j = ordered_json::object();
  j["model"] = model;
  ordered_json messages = ordered_json::array();
  if (system_prompt) messages.push_back(ordered_json{{"role", "system"}, {"content", *system_prompt}});
  messages.push_back(ordered_json{{"role", "user"}, {"content", user_content}});
  j["messages"] = std::move(messages);
  j["stream"] = false;
  if (json_schema) {
    ordered_json spec = ordered_json::object();
    spec["name"] = "transcription_output";
    spec["strict"] = true;
    spec["schema"] = *json_schema;
    ordered_json format = ordered_json::object();
    format["type"] = "json_schema";
    format["json_schema"] = std::move(spec);
    j["response_format"] = std::move(format);
  }
  if (reasoning.reasoning_effort) j["reasoning_effort"] = *reasoning.reasoning_effort;
  // An engaged but empty config still sends "reasoning" as an empty object.
  if (reasoning.reasoning) {
    ordered_json config = ordered_json::object();
    if (reasoning.reasoning->effort) config["effort"] = *reasoning.reasoning->effort;
    if (reasoning.reasoning->exclude) config["exclude"] = *reasoning.reasoning->exclude;
    j["reasoning"] = std::move(config);
  }
  if (reasoning.thinking) j["thinking"] = *reasoning.thinking;
  // A transcript may hold invalid UTF-8: it goes out as U+FFFD rather than failing.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Sets exactly one of the three fields. The host is tested before the provider id, so an
// "openrouter" entry whose base URL contains the DeepSeek host gets the thinking field. The URL is
// lowered first, so the host matches in any letter case.
ReasoningOverrides disable_thinking_for(const settings::PostProcessProvider& provider) {
  ReasoningOverrides out;
  if (lower_ascii(provider.base_url).find(kDeepSeekApiHost) != std::string::npos) {
    out.thinking = ordered_json{{"type", "disabled"}};
  } else if (provider.id == "openrouter") {
    out.reasoning = ReasoningConfig{"none", true};
  } else {
    out.reasoning_effort = "none";
  }
  return out;
}

Result<http::Client> build_headers(std::string_view provider_id, std::string_view api_key,
                                   std::chrono::milliseconds total_timeout) {
  constexpr std::string_view kRefusal = "failed to parse header value";
  http::ClientOptions options;
  options.default_headers = {
      {"Content-Type", "application/json"},
      {"Referer", std::string(kRepositoryUrl)},
      {"User-Agent", "Murvelle/1.0 (+" + std::string(kRepositoryUrl) + ")"},
      {"X-Title", "Murvelle"},
  };
  // Anthropic gets the key in its own header along with an API version; other providers get a
  // bearer token. An empty key adds neither header, so an endpoint without authentication can
  // still be called.
  if (!api_key.empty() && provider_id == "anthropic") {
    // The error text names the header but not the refused value, since that value is the key.
    if (!http::valid_header_value(api_key)) return fail(fmt::format("Invalid API key header value: {}", kRefusal));
    options.default_headers.push_back({"x-api-key", std::string(api_key)});
    options.default_headers.push_back({"anthropic-version", "2023-06-01"});
  } else if (!api_key.empty()) {
    std::string value = "Bearer " + std::string(api_key);
    if (!http::valid_header_value(value)) return fail(fmt::format("Invalid authorization header value: {}", kRefusal));
    options.default_headers.push_back({"Authorization", std::move(value)});
  }
  options.connect_timeout = kConnectTimeout;
  // Must be above zero, because zero would switch the limit off; send_chat_completion checks the
  // time left before both of its calls.
  options.total_timeout = total_timeout;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail(describe_request_error("Failed to build HTTP client", client.error()));
  return std::move(*client);
}

// Builds "context (kind: K, url: U): caused by: A -> B". The message is logged here as well, so a
// caller that returns it need not log it again.
std::string describe_request_error(std::string_view context, const http::Error& error) {
  std::string message = fmt::format("{} (kind: {}", context, http::kinds_text(error.kinds));
  if (error.url) message += ", url: " + redact_url(*error.url);
  message += ")";
  // The causes of a decode error are left out. The error's own message appears only when there is
  // no URL and no cause list was written.
  const bool decode = (error.kinds & http::kDecode) != 0;
  if (!decode && !error.causes.empty()) {
    message += ": caused by: ";
    for (size_t i = 0; i < error.causes.size() && i < kMaxCauses; ++i) {
      if (i) message += " -> ";
      message += error.causes[i];
    }
  } else if (!error.url) {
    message += ": " + error.message;
  }
  logging::error(kLogTarget, "{}", message);
  return message;
}

std::string error_body_text(std::string_view body, std::string_view api_key) {
  std::string text = utils::repair_utf8(body);
  // The key is replaced before the text is cut, since a cut through the key would leave a piece
  // the search cannot find. "<redacted>" is 10 bytes long, so the search goes on behind it; a key
  // such as "red" would otherwise match inside the replacement forever. An empty key would match
  // at every position, hence the test.
  if (!api_key.empty())
    for (size_t at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 10))
      text.replace(at, api_key.size(), "<redacted>");
  return utils::cut_text(text, kMaxErrorBodyBytes);
}

// An empty optional means that the endpoint answered without text, which is not an error.
// *unreachable becomes true only when a send or the reading of a successful reply's body fails
// with a time-out or a connect error; running out of time between requests leaves it false.
Result<std::optional<std::string>> send_chat_completion(
    const settings::PostProcessProvider& provider, const std::string& api_key, const std::string& model,
    const std::optional<std::string>& system_prompt, const std::string& user_content,
    const std::optional<ordered_json>& json_schema, bool disable_reasoning, std::stop_token stop,
    std::chrono::milliseconds limit, bool* unreachable) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Cleared first, so that the caller does not read a value left from an earlier call.
  if (unreachable) *unreachable = false;
  auto unanswered = [unreachable](const http::Error& error) {
    if (unreachable && no_answer(error)) *unreachable = true;
  };
  const std::string base = trim_trailing_slashes(provider.base_url);
  const std::string url = base + "/chat/completions";
  // A client's zero time-out means none at all, never "no time".
  auto out_of_time = [&url](std::string_view context) {
    return fail(describe_request_error(context, http::Error{http::kTimeout, url, "no time left", {}, false}));
  };
  if (limit <= std::chrono::milliseconds::zero()) return out_of_time("HTTP request failed");
  logging::debug(kLogTarget, "Sending chat completion request to: {}", redact_url(url));
  auto client = build_headers(provider.id, api_key, std::min(limit, kChatTimeout));
  if (!client) return fail(client.error());

  ChatCompletionRequest request{model, system_prompt, user_content, json_schema, {}};
  const std::string skip_key = base + "|" + model;
  if (disable_reasoning) {
    // The lock covers the lookup alone and not the request. Two calls may therefore both miss the
    // key and both retry; inserting it twice into the set changes nothing.
    bool skip;
    {
      std::lock_guard lock(skip_keys().mutex);
      skip = skip_keys().keys.count(skip_key) != 0;
    }
    if (!skip) request.reasoning = disable_thinking_for(provider);
  }
  // Without these fields a retry would send the same body again, so a 400 or 422 is then reported
  // as a plain failure.
  const bool sent_reasoning = request.reasoning.reasoning_effort || request.reasoning.reasoning ||
                              request.reasoning.thinking;

  auto response = client->send(http::Request("POST", url, {}, request.body()), stop);
  if (!response) {
    unanswered(response.error());
    return fail(describe_request_error("HTTP request failed", response.error()));
  }
  logging::debug(kLogTarget, "Chat completion response received with status {} over {} from {}",
                 http::status_text(response->status), response->version, response_origin(*response));

  if ((response->status == 400 || response->status == 422) && sent_reasoning) {
    // If the body of the rejection could not be read, that error is logged in its place and the
    // retry still goes ahead.
    std::string rejection = response->body_error
                                ? describe_request_error("Failed to read reasoning rejection response", *response->body_error)
                                : error_body_text(response->body, api_key);
    logging::info(kLogTarget, "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
                  http::status_text(response->status), rejection);
    request.reasoning = {};
    // The retry gets what is left of the call's time, not a fresh allowance.
    const auto left = left_until(deadline);
    if (left <= std::chrono::milliseconds::zero()) return out_of_time("HTTP retry failed");
    // The time-out is set when a client is built, so the retry needs a new one. With a limit of 20
    // s and 8 s spent on the first request, it gets 12 s.
    auto retry_client = build_headers(provider.id, api_key, left);
    if (!retry_client) return fail(retry_client.error());
    response = retry_client->send(http::Request("POST", url, {}, request.body()), stop);
    if (!response) {
      unanswered(response.error());
      return fail(describe_request_error("HTTP retry failed", response.error()));
    }
    logging::debug(kLogTarget, "Chat completion retry response received with status {} over {} from {}",
                   http::status_text(response->status), response->version, response_origin(*response));
    // The key is stored only after a success: if the retry fails as well, the reasoning fields may
    // not have been the cause.
    if (response->success()) {
      logging::info(kLogTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                    redact_url(base), model);
      std::lock_guard lock(skip_keys().mutex);
      skip_keys().keys.insert(skip_key);
    }
  }

  // Handles the first response or the retry's, whichever came last. The status is tested before
  // body_error, so a failed request still reports its status when its body could not be read.
  if (!response->success()) {
    std::string text = response->body_error
                           ? describe_request_error("Failed to read API error response", *response->body_error)
                           : error_body_text(response->body, api_key);
    return fail(fmt::format("API request failed with status {}: {}", http::status_text(response->status), text));
  }
  if (response->body_error) {
    // The status was a success but the body broke off; a time-out at this point also counts as no
    // answer.
    unanswered(*response->body_error);
    return fail(describe_request_error("Failed to parse API response", *response->body_error));
  }
  auto reply = read_reply(response->body);
  if (!reply) {
    // Made without a URL, because describe_request_error adds the message of a decode error only
    // when there is none; read_reply's reason would otherwise be lost.
    http::Error decode{http::kDecode, std::nullopt, reply.error(), {}, false};
    return fail(describe_request_error("Failed to parse API response", decode));
  }
  return std::move(*reply);
}

}  // namespace murvelle::llm_client
