#pragma once
// Batch transcription by a cloud provider. This build carries no provider clients yet, so
// every request that passes the argument checks fails with a plain message; callers fall
// back to the local model.
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::api_transcription {

inline constexpr std::string_view kApiKeyMissing = "API key is not configured";
inline constexpr std::string_view kGeminiLiveRefused =
    "GeminiLive provider uses WebSocket streaming and cannot be used for batch transcription";
inline constexpr std::string_view kCloudUnavailable = "cloud transcription is not available in this build";

// One request: the text, or an error with a human-readable message. `language` is the
// selected code as the settings hold it ("auto" included); samples are 16 kHz mono.
// Blocks the calling thread until the request is done.
Result<std::string> transcribe(settings::LlmProviderType provider, const std::string& api_key,
                               const std::string& endpoint, const std::string& model, const std::string& prompt,
                               const std::string& keywords, const std::string& language,
                               const std::vector<float>& samples);

}  // namespace murvelle::api_transcription
