// The single-exchange families: chat completion, the two multipart forms and Deepgram.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api_transcription/api_transcription.hpp"
#include "api_transcription/exchange.hpp"
#include "api_transcription/reply_records.hpp"
#include "api_transcription/upload_audio.hpp"
#include "lib/logging.hpp"
#include "settings/app_settings.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"

namespace murvelle::api_transcription {

using namespace detail;

namespace {

// Both spellings mean that the service is left to detect the language, so no language is sent.
bool language_absent(const std::string& language) { return language.empty() || language == "auto"; }

// Only these two exact spellings are folded together; any other code passes unchanged, "en" as
// "en".
std::string chinese_as_zh(const std::string& language) {
  return language == "zh-Hans" || language == "zh-Hant" ? std::string("zh") : language;
}

// The result includes the surrounding quotes, so the hand-written body must not add its own.
// Invalid UTF-8 is replaced because dump() would otherwise throw.
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two spellings are needed because the chat name stands in mid-sentence in one message and opens
// the other.
struct Family {
  std::string_view lower;  // "Failed to send {} API request"
  std::string_view upper;  // "{} API request failed ..."
};
constexpr Family kChat{"chat", "Chat"};
constexpr Family kWhisper{"Whisper", "Whisper"};
constexpr Family kElevenLabs{"ElevenLabs", "ElevenLabs"};
constexpr Family kDeepgram{"Deepgram", "Deepgram"};

// The reply body of a 2xx answer, or the family's message for what went wrong before it.
Result<std::string> checked_body(const Family& f, Exchange x, std::string_view key) {
  // A send error comes first because it leaves the status at 0, which would otherwise be reported
  // as a bad status.
  if (x.send_error) {
    std::string message = without_key(fmt::format("Failed to send {} API request: {}", f.lower, *x.send_error), key);
    logging::error(kLogTarget, "{}", message);
    return fail(std::move(message));
  }
  if (x.body_error) return fail(without_key(*x.body_error, key));
  if (!x.success()) {
    // The body loses the key before it is cut, since half a key at the cut would not be recognised
    // afterwards.
    std::string message = without_key(
        fmt::format("{} API request failed with status {}: {}", f.upper, http::status_text(x.status),
                    utils::cut_text(without_key(x.body, key))),
        key);
    logging::error(kLogTarget, "{}", message);
    return fail(std::move(message));
  }
  // The body is the transcript: its length at debug, the text only at trace.
  logging::debug(kLogTarget, "{} API response received ({} bytes)", f.upper, x.body.size());
  logging::trace(kLogTarget, "{} API response: {}", f.upper, without_key(x.body, key));
  // The body is a member of a parameter, so without the move it would be copied.
  return std::move(x.body);
}

// The detail may quote strings from the reply, which is why the finished message goes through
// without_key.
std::string parse_failure(std::string_view family, const std::string& detail, std::string_view key) {
  return without_key(fmt::format("Failed to parse {} API response: {}", family, detail), key);
}

// What differs between the two form services: field names, model, language and the header that
// carries the key. `family` is a reference, so it has to name an object that outlives the call, as
// the constants above do.
struct FormShape {
  const Family& family;
  std::string model_field;
  std::string model;
  std::string language_field;
  std::optional<std::string> language;
  http::Header auth;
};

// Common path of the Whisper and ElevenLabs requests: encode the samples, fill the form, send it
// on a client of its own and return the checked body. Reading the record is left to the caller,
// because the schemas differ.
Result<std::string> multipart(std::span<const float> samples, const std::string& endpoint, const std::string& key,
                              FormShape shape, const RequestOptions& timings) {
  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  http::Request request("POST", endpoint, {std::move(shape.auth)});
  request.form.push_back({"file", std::move(*wav), std::string("audio.wav"), std::string("audio/wav")});
  request.form.push_back({shape.model_field, shape.model, std::nullopt, std::nullopt});
  // The language part is left out entirely when none was chosen, instead of being sent empty.
  if (shape.language) request.form.push_back({shape.language_field, *shape.language, std::nullopt, std::nullopt});
  logging::debug(kLogTarget, "Making {} API request to: {}", shape.family.upper, shown_url(endpoint));
  return checked_body(shape.family, exchange(timings, request, key), key);
}

}  // namespace

// A prompt of the user's own wins over everything, even a chosen language. A blank or default
// prompt gives way to the language: "fr" yields "Transcribe this audio in fr." and the rest of the
// sentence, while "auto" yields the default prompt.
std::string chat_instruction(const std::string& prompt, const std::string& language) {
  if (!utils::trim_unicode(prompt).empty() && prompt != settings::kDefaultApiPrompt) return prompt;
  if (language_absent(language)) return std::string(settings::kDefaultApiPrompt);
  return fmt::format("Transcribe this audio in {}. Return only the transcribed text without any additional commentary.",
                     language);
}

Result<std::string> transcribe_chat_completion(std::span<const float> samples, const std::string& language,
                                               const std::string& api_key, const std::string& endpoint,
                                               const std::string& model, const std::string& prompt,
                                               const RequestOptions& timings) {
  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  const std::string instruction = chat_instruction(prompt, language);
  logging::debug(kLogTarget, "Using transcription prompt: {}", instruction);

  // Written by hand so the base64 text is made once, straight into the body.
  const std::string head = R"({"model":)" + json_string(model) +
                           R"(,"messages":[{"role":"user","content":[{"type":"text","text":)" +
                           json_string(instruction) + R"(},{"type":"input_audio","input_audio":{"data":")";
  // Begins with the quote that ends the base64 string opened at the end of `head`, then closes the
  // audio object, its part, the content list, the message, the message list and the root. A change
  // to one half has to be matched in the other.
  constexpr std::string_view kTail = R"(","format":"wav"}}]}]})";
  std::string body;
  // Reserving the sum of the three parts up front spares moving a large buffer while it is filled.
  body.reserve(head.size() + base64_length(wav->size()) + kTail.size());
  body += head;
  base64_append(body, *wav);
  body += kTail;
  // Swapping with an empty string gives the memory back, where clear() would keep it; the WAV
  // would otherwise sit beside its base64 copy for the whole request.
  std::string().swap(*wav);

  logging::debug(kLogTarget, "Making chat API request to: {}", shown_url(endpoint));
  http::Request request("POST", endpoint,
                        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}},
                        std::move(body));
  auto text = checked_body(kChat, exchange(timings, request, api_key), api_key);
  if (!text) return fail(text.error());
  auto reply = read_chat_completion_response(*text);
  if (!reply) return fail(parse_failure("chat", reply.error(), api_key));
  // Null or missing content is a failure, but an empty string is not: it passes and yields an
  // empty transcript. Only the first choice is used.
  if (reply->choices.empty() || !reply->choices.front().message.content)
    return fail("No transcription in chat API response");
  return trimmed(*reply->choices.front().message.content);
}

Result<std::string> transcribe_whisper(std::span<const float> samples, const std::string& language,
                                       const std::string& api_key, const std::string& endpoint,
                                       const std::string& model, const RequestOptions& timings) {
  FormShape shape{kWhisper, "model", model, "language", std::nullopt, {"Authorization", "Bearer " + api_key}};
  if (!language_absent(language)) shape.language = language;
  auto text = multipart(samples, endpoint, api_key, std::move(shape), timings);
  if (!text) return fail(text.error());
  auto reply = read_whisper_response(*text);
  if (!reply) return fail(parse_failure("Whisper", reply.error(), api_key));
  return trimmed(reply->text);
}

Result<std::string> transcribe_elevenlabs(std::span<const float> samples, const std::string& language,
                                          const std::string& api_key, const std::string& endpoint,
                                          const std::string& model, const RequestOptions& timings) {
  // This service names its fields differently, takes the bare key in a header of its own, and gets
  // "scribe_v1" when no model is set.
  FormShape shape{kElevenLabs, "model_id", model.empty() ? std::string("scribe_v1") : model, "language_code",
                  std::nullopt, {"xi-api-key", api_key}};
  if (!language_absent(language)) shape.language = chinese_as_zh(language);
  auto text = multipart(samples, endpoint, api_key, std::move(shape), timings);
  if (!text) return fail(text.error());
  auto reply = read_elevenlabs_response(*text);
  if (!reply) return fail(parse_failure("ElevenLabs", reply.error(), api_key));
  return trimmed(reply->text);
}

// Encodes byte by byte in the form style, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9". The rules
// differ from those for a path segment, where a plus sign would not stand for a space.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits at commas, trims each piece and drops the empty ones: " foo, ,new york," gives "foo" and
// "new york". Order and duplicates are kept.
std::vector<std::string> split_keywords(std::string_view keywords) {
  std::vector<std::string> out;
  for (;;) {
    const size_t comma = keywords.find(',');
    // Without a comma the count is npos, and substr then takes all that is left.
    std::string_view piece = utils::trim_unicode(keywords.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma nothing remains; the next round finds one empty piece, drops it and
    // ends.
    keywords.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// The options Deepgram takes in the query, already encoded.
std::string deepgram_options(const std::string& model, const std::string& language, const std::string& keywords) {
  std::string added;
  // Puts the separator before every pair but the first and encodes both sides, so an "&" inside a
  // keyword cannot start a new option.
  auto add = [&added](std::string_view key, std::string_view value) {
    if (!added.empty()) added += '&';
    added += form_urlencode(key) + "=" + form_urlencode(value);
  };
  if (!model.empty()) add("model", model);
  if (!language_absent(language)) add("language", chinese_as_zh(language));
  add("smart_format", "true");
  // Each keyword becomes a parameter of its own: "a b, c" adds keywords=a+b&keywords=c.
  for (const auto& keyword : split_keywords(keywords)) add("keywords", keyword);
  return added;
}

}  // namespace

Result<std::string> deepgram_url(const std::string& endpoint, const std::string& model, const std::string& language,
                                 const std::string& keywords) {
  auto url = utils::parse_url(endpoint);
  if (!url) return fail(fmt::format("Invalid Deepgram endpoint URL: {}", url.error()));
  const std::string added = deepgram_options(model, language, keywords);
  // Options already in the endpoint stay in front: the query "x=1" becomes "x=1&smart_format=true"
  // when nothing else is set. An empty query is replaced, which avoids a leading "&".
  url->query = url->query && !url->query->empty() ? *url->query + "&" + added : added;
  return url->serialize();
}

Result<std::string> transcribe_deepgram(std::span<const float> samples, const std::string& language,
                                        const std::string& api_key, const std::string& endpoint,
                                        const std::string& model, const std::string& keywords,
                                        const RequestOptions& timings) {
  auto wav = samples_to_wav_bytes(samples);
  if (!wav) return fail(wav.error());
  // The URL is built before anything is sent, so an endpoint that does not parse fails without a
  // request.
  auto url = deepgram_url(endpoint, model, language, keywords);
  if (!url) return fail(url.error());
  // The endpoint's own query may hold a secret; the options added here do not.
  logging::debug(kLogTarget, "Making Deepgram API request to: {}?{}", utils::redact_url(*url),
                 deepgram_options(model, language, keywords));
  http::Request request("POST", *url, {{"Authorization", "Token " + api_key}, {"Content-Type", "audio/wav"}},
                        std::move(*wav));
  auto text = checked_body(kDeepgram, exchange(timings, request, api_key), api_key);
  if (!text) return fail(text.error());
  auto reply = read_deepgram_response(*text);
  if (!reply) return fail(parse_failure("Deepgram", reply.error(), api_key));
  const auto& channels = reply->results.channels;
  // A reply without a channel or an alternative counts as an empty transcript, not as an error,
  // unlike a chat reply without choices. The test must come before the front() calls, which need a
  // non-empty vector.
  if (channels.empty() || channels.front().alternatives.empty()) return std::string();
  return trimmed(channels.front().alternatives.front().transcript);
}

}  // namespace murvelle::api_transcription
