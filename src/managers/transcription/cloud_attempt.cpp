#include "managers/transcription/cloud_attempt.hpp"

#include <cctype>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api_transcription/api_transcription.hpp"
#include "engines/engine.hpp"
#include "lib/logging.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace murvelle::transcription {
namespace {

using settings::LlmProviderType;

// Provider error texts may echo the request (some take the key in the URL); the key must
// not reach the terminal through them.
std::string without_key(std::string text, const std::string& key) {
  bool blank = true;
  for (unsigned char c : key) blank = blank && std::isspace(c);
  if (blank) return text;
  constexpr std::string_view kMark = "<redacted>";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMark.size()))
    text.replace(at, key.size(), kMark);
  return text;
}

// What the joined attempt thread left behind.
struct AttemptResult {
  std::optional<Result<std::string>> value;  // empty: the thread panicked
};

AttemptResult run_attempt(CloudAttemptRequest request, const CloudTranscribeFn& call) {
  const std::string key = request.api_key;
  AttemptResult out;
  std::optional<std::string> panic;
  std::thread attempt([&out, &panic, &call, request = std::move(request)]() mutable {
    // Nothing may escape a thread entry; an escaped exception is this attempt's panic.
    try {
      out.value = cloud_attempt_thread(std::move(request), call);
    } catch (...) {
      panic = panic_payload_to_string(std::current_exception());
    }
  });
  attempt.join();
  if (panic) logging::error(kLogTarget, "Cloud transcription attempt panicked: {}", without_key(*panic, key));
  return out;
}

}  // namespace

Result<std::string> cloud_attempt_thread(CloudAttemptRequest request, const CloudTranscribeFn& call) {
  if (!call)
    return api_transcription::transcribe(request.provider_type, request.api_key, request.endpoint, request.model,
                                         request.prompt, request.keywords, request.language, request.samples);
  return call(request.provider_type, request.api_key, request.endpoint, request.model, request.prompt,
              request.keywords, request.language, request.samples);
}

CloudOutcome try_cloud_transcription(const settings::AppSettings& settings, const std::vector<float>& samples,
                                     std::chrono::steady_clock::time_point started,
                                     const CloudTranscribeFn& call) {
  std::vector<const settings::LlmConfig*> candidates;
  for (const auto& config : settings.llm_configs)
    if (config.enabled && config.provider_type != LlmProviderType::GeminiLive) candidates.push_back(&config);

  if (candidates.empty()) {
    // Standard error is seldom seen on a desktop: the log keeps why the cloud was not used.
    std::fputs("No LLM configs configured, falling back to local model\n", stderr);
    logging::info(kLogTarget, "No LLM configs configured, falling back to local model");
    return CloudOutcome::fall_back();
  }

  const size_t n = candidates.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& config = *candidates[i];
    logging::debug(kLogTarget, "Trying LLM config {} of {}: {} ({})", i + 1, n, config.name, config.id);
    CloudAttemptRequest request{samples,      config.api_key,  config.endpoint,
                                config.model, config.prompt,   config.keywords,
                                settings.selected_language, config.provider_type};

    AttemptResult attempt;
    try {
      attempt = run_attempt(std::move(request), call);
    } catch (const std::system_error& e) {
      // No thread could be started: counted as a failed attempt, so the next configuration
      // and the local model still get their turn.
      attempt.value = fail(fmt::format("Failed to start cloud transcription thread: {}", e.what()));
    }

    if (!attempt.value) return CloudOutcome{CloudOutcome::Kind::ThreadPanicked, {}};
    if (!*attempt.value) {
      const std::string why = without_key(attempt.value->error(), config.api_key);
      fmt::print(stderr, "LLM config '{}' failed: {}, trying next config...\n", config.name, why);
      logging::warn(kLogTarget, "LLM config '{}' failed: {}, trying next config...", config.name, why);
      continue;
    }
    logging::debug(kLogTarget, "API transcription with '{}' completed in {}", config.name,
                   engines::format_duration(std::chrono::steady_clock::now() - started));
    return CloudOutcome{CloudOutcome::Kind::Text, std::move(**attempt.value)};
  }

  std::fputs("All LLM configs failed, falling back to local model\n", stderr);
  logging::warn(kLogTarget, "All LLM configs failed, falling back to local model");
  return CloudOutcome::fall_back();
}

}  // namespace murvelle::transcription
