#pragma once
// Cloud transcription before the local model: the user's enabled cloud configurations are
// tried in list order, each request on a thread of its own that the caller joins, so the
// batch transcription works from any calling thread. The first text wins; failures move
// on; when none is left the caller transcribes locally.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

inline constexpr std::string_view kThreadPanicked = "Thread panicked";

// One provider request, as api_transcription::transcribe takes it: (provider, API key,
// endpoint, model, prompt, keywords, language, samples). Tests script their own.
using CloudTranscribeFn = std::function<Result<std::string>(
    settings::LlmProviderType provider, const std::string& api_key, const std::string& endpoint,
    const std::string& model, const std::string& prompt, const std::string& keywords,
    const std::string& language, const std::vector<float>& samples)>;

// Everything one attempt needs, moved into its thread. The configuration's id and name
// stay with the caller.
struct CloudAttemptRequest {
  std::vector<float> samples;
  std::string api_key;
  std::string endpoint;
  std::string model;
  std::string prompt;
  std::string keywords;
  std::string language;
  settings::LlmProviderType provider_type = settings::LlmProviderType::Gemini;
};

struct CloudOutcome {
  enum class Kind { Text, ThreadPanicked, FallBackToLocal };
  Kind kind = Kind::FallBackToLocal;
  std::string text;  // Kind::Text only

  static CloudOutcome fall_back() { return {}; }
};

// The body of one attempt thread: runs the request to its end on this thread. An empty
// `call` is the application's own provider client. May throw; the caller's thread entry
// turns that into a panicked attempt.
Result<std::string> cloud_attempt_thread(CloudAttemptRequest request, const CloudTranscribeFn& call = {});

// Tries the enabled configurations of `settings.llm_configs` other than gemini_live, one
// attempt at a time, the calling thread blocked meanwhile. `started` is when the whole
// transcription began (for the completion log). Failures and the fallback are written to
// standard error; an API key never is.
CloudOutcome try_cloud_transcription(const settings::AppSettings& settings, const std::vector<float>& samples,
                                     std::chrono::steady_clock::time_point started,
                                     const CloudTranscribeFn& call = {});

}  // namespace murvelle::transcription
