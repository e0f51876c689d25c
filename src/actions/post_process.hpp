#pragma once
// The step between a finished transcription and its delivery: the Chinese script of the
// effective language, then, when asked, the rewrite by the user's LLM provider. It never
// fails: every problem is logged and the text goes on as it was before the failed step.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "settings/app_settings.hpp"

namespace murvelle::actions {

struct PostProcessResult {
  std::string final_text;  // what is delivered
  // The LLM's rewrite, else the converted text when the conversion changed the transcript.
  std::optional<std::string> post_processed_text;
  // The selected prompt as stored ("${output}" unfilled), only after an LLM rewrite.
  std::optional<std::string> post_process_prompt;
};

// The language that decides the Chinese script: the loaded (else selected) model's
// resolution of the selected language; the selection itself when the model is unknown.
std::string effective_language(platform::Shell& app, const settings::AppSettings& settings);

// Only "zh-Hans" (tw2sp) and "zh-Hant" (s2tw), exactly; nothing for every other language or
// when the converter cannot be built.
std::optional<std::string> convert_chinese_variant(const std::string& transcript, const std::string& language);

// The schema the structured request asks the provider to follow.
const nlohmann::ordered_json& transcription_output_schema();

// The user waits in front of the overlay: every LLM request of one post-processing shares
// this much time.
inline constexpr std::chrono::milliseconds kPostProcessLimit{30'000};

// Blocks while an LLM request is in flight, at most `limit` in all; a stop request abandons
// it, and the caller then discards the result. An endpoint that timed out or refused the
// connection is not asked a second time.
PostProcessResult postprocess_transcription(platform::Shell& app, const std::string& transcript,
                                            bool post_process, std::stop_token stop = {},
                                            std::chrono::milliseconds limit = kPostProcessLimit);

}  // namespace murvelle::actions
