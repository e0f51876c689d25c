#include "api_transcription/api_transcription.hpp"

namespace murvelle::api_transcription {

Result<std::string> transcribe(settings::LlmProviderType provider, const std::string& api_key,
                               const std::string& endpoint, const std::string& model, const std::string& prompt,
                               const std::string& keywords, const std::string& language,
                               const std::vector<float>& samples) {
  (void)endpoint, (void)model, (void)prompt, (void)keywords, (void)language, (void)samples;
  // A key of blanks is a key: only the empty one is refused here.
  if (api_key.empty()) return fail(std::string(kApiKeyMissing));
  if (provider == settings::LlmProviderType::GeminiLive) return fail(std::string(kGeminiLiveRefused));
  return fail(std::string(kCloudUnavailable));
}

}  // namespace murvelle::api_transcription
