#pragma once
// Batch transcription by a cloud service: one finished recording, one configuration, one
// exchange (AssemblyAI: upload, create, poll). Each call has its own HTTP client; nothing
// is kept between calls and nothing is retried.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::api_transcription {

inline constexpr std::string_view kLogTarget = "murvelle_lib::api_transcription";
inline constexpr std::string_view kApiKeyMissing = "API key is not configured";
inline constexpr std::string_view kGeminiLiveRefused =
    "GeminiLive provider uses WebSocket streaming and cannot be used for batch transcription";

// A hung service must not hold the dictation: the caller joins the request's thread.
struct RequestOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};  // no byte either way for this long
  // A service that keeps sending is stopped by these: no transcript reply comes near either.
  std::chrono::milliseconds total_timeout{600'000};  // the whole exchange, upload included
  size_t max_reply_bytes = 8u << 20;
  std::chrono::milliseconds poll_interval{500};    // AssemblyAI, before every poll
  int poll_attempts = 30;
  // Trust these PEM certificates instead of the system's (tests with their own CA).
  std::optional<std::string> ca_file;
};

// One request: the text, or an error with a human-readable message. `language` is the
// selected code as the settings hold it ("auto" included); samples are 16 kHz mono.
// Blocks the calling thread until the request is done.
Result<std::string> transcribe(settings::LlmProviderType provider, const std::string& api_key,
                               const std::string& endpoint, const std::string& model, const std::string& prompt,
                               const std::string& keywords, const std::string& language,
                               const std::vector<float>& samples, const RequestOptions& timings = {});

// The request families, after the entry's checks.
Result<std::string> transcribe_chat_completion(std::span<const float> samples, const std::string& language,
                                               const std::string& api_key, const std::string& endpoint,
                                               const std::string& model, const std::string& prompt,
                                               const RequestOptions& timings = {});
Result<std::string> transcribe_whisper(std::span<const float> samples, const std::string& language,
                                       const std::string& api_key, const std::string& endpoint,
                                       const std::string& model, const RequestOptions& timings = {});
Result<std::string> transcribe_elevenlabs(std::span<const float> samples, const std::string& language,
                                          const std::string& api_key, const std::string& endpoint,
                                          const std::string& model, const RequestOptions& timings = {});
Result<std::string> transcribe_deepgram(std::span<const float> samples, const std::string& language,
                                        const std::string& api_key, const std::string& endpoint,
                                        const std::string& model, const std::string& keywords,
                                        const RequestOptions& timings = {});
Result<std::string> transcribe_assemblyai(std::span<const float> samples, const std::string& api_key,
                                          const std::string& endpoint, const std::string& keywords,
                                          const std::string& language, const RequestOptions& timings = {});

// The instruction sent with the audio: a blank or default prompt gives the built-in one,
// with the language when one is selected; any other prompt goes verbatim.
std::string chat_instruction(const std::string& prompt, const std::string& language);
// The Deepgram request URL: the endpoint with its options added to the query, or
// "Invalid Deepgram endpoint URL: ...".
Result<std::string> deepgram_url(const std::string& endpoint, const std::string& model, const std::string& language,
                                 const std::string& keywords);
// application/x-www-form-urlencoded bytes: space is "+", all but [A-Za-z0-9*-._] escaped.
std::string form_urlencode(std::string_view text);
// Split at ",", trimmed, blanks dropped; order and repeats kept.
std::vector<std::string> split_keywords(std::string_view keywords);

}  // namespace murvelle::api_transcription
