/*
 * Routes one finished recording to the request family its provider speaks, after refusing input
 * that needs no request, and returns that family's text or error unchanged.
 */
#include "api_transcription/api_transcription.hpp"

#include "api_transcription/exchange.hpp"
#include "lib/logging.hpp"

namespace murvelle::api_transcription {

using settings::LlmProviderType;

// The order of the checks decides the result: no samples with an empty key gives an empty text,
// not kApiKeyMissing, and GeminiLive with an empty key reports the missing key.
Result<std::string> transcribe(settings::LlmProviderType provider, const std::string& api_key,
                               const std::string& endpoint, const std::string& model, const std::string& prompt,
                               const std::string& keywords, const std::string& language,
                               const std::vector<float>& samples, const RequestOptions& timings) {
  // Nothing recorded, nothing to send: not even the key is looked at.
  if (samples.empty()) return std::string();
  // A key of blanks is a key: only the empty one is refused here.
  if (api_key.empty()) return fail(std::string(kApiKeyMissing));
  // The key stays out of this line, and the endpoint is logged only as shown_url renders it.
  logging::debug(kLogTarget, "Starting API transcription with provider: {}, model: {} at endpoint: {}",
                 settings::variant_name(provider), model, detail::shown_url(endpoint));
  // Settings a family takes no parameter for are dropped silently: prompt reaches only chat
  // completion, keywords only Deepgram and AssemblyAI.
  switch (provider) {
    case LlmProviderType::GeminiLive:
      return fail(std::string(kGeminiLiveRefused));
    case LlmProviderType::Gemini:
    case LlmProviderType::Custom:
      logging::debug(kLogTarget, "Using chat completion API format");
      return transcribe_chat_completion(samples, language, api_key, endpoint, model, prompt, timings);
    case LlmProviderType::Groq:
    case LlmProviderType::Whisper:
      logging::debug(kLogTarget, "Using Whisper/multipart API format");
      return transcribe_whisper(samples, language, api_key, endpoint, model, timings);
    case LlmProviderType::Elevenlabs:
      logging::debug(kLogTarget, "Using ElevenLabs API format");
      return transcribe_elevenlabs(samples, language, api_key, endpoint, model, timings);
    case LlmProviderType::Deepgram:
      logging::debug(kLogTarget, "Using Deepgram API format");
      return transcribe_deepgram(samples, language, api_key, endpoint, model, keywords, timings);
    case LlmProviderType::Assemblyai:
      logging::debug(kLogTarget, "Using AssemblyAI API format");
      // No model is passed here, and keywords come before language, the reverse of Deepgram; both
      // are strings, so a swap would still compile.
      return transcribe_assemblyai(samples, api_key, endpoint, keywords, language, timings);
  }
  // Every case returns, so only a value outside the listed enumerators gets here.
  return fail("unknown provider type");
}

}  // namespace murvelle::api_transcription
