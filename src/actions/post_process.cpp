/*
 * Turns a raw transcript into the text to paste, in two stages: a Chinese script conversion where
 * the language asks for it, then an optional rewrite by a language model. choose gathers provider,
 * model and prompt from the settings, and llm_step sets one deadline and takes the structured or
 * the legacy route, the first of which may fall back to the second. Failures inside a stage are
 * logged and come back as an empty optional, so the caller keeps the text it had before that
 * stage.
 */
#include "actions/post_process.hpp"

#include <algorithm>
#include <memory>

#include <opencc/opencc.h>

#include "lib/logging.hpp"
#include "llm_client/llm_client.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/language.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"
#include "utils/text.hpp"

namespace murvelle::actions {
namespace {

constexpr const char* kLog = "murvelle_lib::actions";
constexpr std::string_view kPlaceholder = "${output}";

bool blank(std::string_view text) { return utils::trim_unicode(text).empty(); }

// The search resumes behind the inserted text, so a transcript that itself contains the
// placeholder is not expanded again and the loop ends. Replacing "a" with "aa" in "ba" hits at 1,
// gives "baa" and resumes at 3, where nothing is left. `from` must not be empty, or the search
// would match at every position without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// opencc_open reports failure as -1 cast to the handle type, not as null, so validity is tested
// against that value and only a valid handle is closed.
struct OpenccHandle {
  opencc_t handle = reinterpret_cast<opencc_t>(-1);
  ~OpenccHandle() {
    if (valid()) opencc_close(handle);
  }
  bool valid() const { return handle != reinterpret_cast<opencc_t>(-1); }
};

// The provider pointer refers into the settings given to choose, so those settings must outlive
// this object; model and prompt are copies. postprocess_transcription keeps its settings in a
// local for that reason.
struct Chosen {
  const settings::PostProcessProvider* provider = nullptr;
  std::string model;
  std::string prompt;
};

// The time every request of one post-processing shares.
struct Budget {
  // A fixed point in time rather than a duration, so a second request gets only what the first
  // left over: with a limit of 10 s and a structured attempt that fails after 4 s, the legacy
  // attempt has 6 s.
  std::chrono::steady_clock::time_point deadline;
  // Never negative; a remainder below one millisecond is cut to zero and counts as used up.
  std::chrono::milliseconds left() const {
    return std::max(std::chrono::milliseconds::zero(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           deadline - std::chrono::steady_clock::now()));
  }
};

// The checks before any request; each failure is a debug line and no rewrite.
std::optional<Chosen> choose(const settings::AppSettings& s, const std::string& text) {
  if (blank(text)) {
    logging::debug(kLog, "Post-processing skipped because the transcription is empty");
    return std::nullopt;
  }
  Chosen c;
  for (const auto& p : s.post_process_providers)
    if (p.id == s.post_process_provider_id) {
      c.provider = &p;
      break;
    }
  if (!c.provider) {
    logging::debug(kLog, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  // A provider without an entry leaves the model empty, which the blank test below turns into a
  // skip.
  if (auto it = s.post_process_models.find(c.provider->id); it != s.post_process_models.end()) c.model = it->second;
  if (blank(c.model)) {
    logging::debug(kLog, "Post-processing skipped because provider '{}' has no model configured", c.provider->id);
    return std::nullopt;
  }
  // Must come before the prompt search, which dereferences this optional.
  if (!s.post_process_selected_prompt_id) {
    logging::debug(kLog, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const settings::LLMPrompt* prompt = nullptr;
  for (const auto& p : s.post_process_prompts)
    if (p.id == *s.post_process_selected_prompt_id) {
      prompt = &p;
      break;
    }
  if (!prompt) {
    logging::debug(kLog, "Post-processing skipped because prompt '{}' was not found",
                   *s.post_process_selected_prompt_id);
    return std::nullopt;
  }
  if (blank(prompt->prompt)) {
    logging::debug(kLog, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  c.prompt = prompt->prompt;
  return c;
}

// A blank rewrite would replace the dictation with nothing: it counts as no rewrite.
std::optional<std::string> usable(std::string result, const std::string& provider_id) {
  if (blank(result)) {
    logging::warn(kLog, "LLM post-processing by provider '{}' returned a blank text; keeping the transcription",
                  provider_id);
    return std::nullopt;
  }
  return result;
}

// Sends prompt and transcript as one message, without a schema. With the text "hi", the prompt
// "Fix: ${output}" becomes "Fix: hi", while the prompt "Fix" becomes "Fix", an empty line and
// "hi".
std::optional<std::string> legacy_attempt(const Chosen& c, const std::string& key, bool no_reasoning,
                                          const std::string& text, const std::stop_token& stop, const Budget& budget) {
  // A prompt without the placeholder still has to see the transcript, or the answer is to
  // the prompt alone.
  std::string content = c.prompt.find(kPlaceholder) == std::string::npos
                            ? c.prompt + "\n\n" + text
                            : replace_all(c.prompt, kPlaceholder, text);
  logging::debug(kLog, "Processed prompt length: {} chars", content.size());
  auto reply = llm_client::send_chat_completion(*c.provider, key, c.model, std::nullopt, content, std::nullopt,
                                                no_reasoning, stop, budget.left());
  // The reply has two layers: the outer one fails when the request did, the inner one is empty
  // when an answer came without content. Both must be checked before the double dereference below.
  if (!reply) {
    logging::error(kLog, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
                   c.provider->id, reply.error());
    return std::nullopt;
  }
  if (!*reply) {
    logging::error(kLog, "LLM API response has no content");
    return std::nullopt;
  }
  auto result = llm_client::strip_invisible_chars(llm_client::strip_think_block(**reply));
  logging::debug(kLog, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", c.provider->id,
                 result.size());
  return usable(std::move(result), c.provider->id);
}

// Sends the prompt, without its placeholder, and the transcript as separate arguments together
// with the schema. Only a failed request can lead to the legacy route; an answer that arrives but
// is unusable ends the attempt.
std::optional<std::string> structured_attempt(const Chosen& c, const std::string& key, bool no_reasoning,
                                              const std::string& text, const std::stop_token& stop,
                                              const Budget& budget) {
  logging::debug(kLog, "Using structured outputs for provider '{}'", c.provider->id);
  if (c.provider->id == "apple_intelligence") {
    logging::debug(kLog, "Apple Intelligence provider selected on unsupported platform");
    return std::nullopt;
  }
  bool unreachable = false;
  auto reply = llm_client::send_chat_completion(*c.provider, key, c.model,
                                                llm_client::strip_output_placeholder(c.prompt), text,
                                                transcription_output_schema(), no_reasoning, stop, budget.left(),
                                                &unreachable);
  if (!reply) {
    // A requested stop also shows up as a failed reply; it ends here without an error line and
    // without a second request.
    if (stop.stop_requested()) return std::nullopt;
    // A legacy request would go to the same endpoint with the same budget, so it is pointless when
    // the endpoint gave no answer or no time is left.
    if (unreachable || budget.left() == std::chrono::milliseconds::zero()) {
      logging::error(kLog, "Structured output failed for provider '{}': {}. The endpoint gave no answer; keeping the "
                           "original transcription.",
                     c.provider->id, reply.error());
      return std::nullopt;
    }
    logging::warn(kLog, "Structured output failed for provider '{}': {}. Falling back to legacy mode.",
                  c.provider->id, reply.error());
    return legacy_attempt(c, key, no_reasoning, text, stop, budget);
  }
  if (!*reply) {
    logging::error(kLog, "LLM API response has no content");
    return std::nullopt;
  }
  // Removed before parsing, because reasoning text in front of the JSON would make the parse fail.
  const std::string content(llm_client::strip_think_block(**reply));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    // A provider that ignores the schema answers in plain text; that text is the rewrite.
    logging::error(kLog, "Failed to parse structured output JSON: {}. Returning raw content.", e.what());
    return usable(llm_client::strip_invisible_chars(content), c.provider->id);
  }
  // Valid JSON of another shape does not count as plain text: an answer of hello without quotes
  // fails to parse and is used as it stands, while "hello" with quotes parses as a string, is no
  // object and is dropped.
  if (parsed.is_object()) {
    auto it = parsed.find("transcription");
    if (it != parsed.end() && it->is_string()) {
      auto result = llm_client::strip_invisible_chars(it->get<std::string>());
      logging::debug(kLog, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                     c.provider->id, result.size());
      return usable(std::move(result), c.provider->id);
    }
  }
  // Some other JSON: pasting it would put raw data into the user's document.
  logging::error(kLog, "Structured output response missing 'transcription' field");
  return std::nullopt;
}

std::optional<std::string> llm_step(const settings::AppSettings& s, const Chosen& c, const std::string& text,
                                    const std::stop_token& stop, std::chrono::milliseconds limit) {
  // The clock starts before the first request and covers the fallback too.
  const Budget budget{std::chrono::steady_clock::now() + limit};
  logging::debug(kLog, "Starting LLM post-processing with provider '{}' (model: {})", c.provider->id, c.model);
  std::string key;
  // A provider without a stored key is still asked, with an empty key.
  if (auto it = s.post_process_api_keys.find(c.provider->id); it != s.post_process_api_keys.end()) key = it->second;
  const bool no_reasoning = c.provider->id == "openrouter" || c.provider->id == "custom";
  if (c.provider->supports_structured_output) return structured_attempt(c, key, no_reasoning, text, stop, budget);
  return legacy_attempt(c, key, no_reasoning, text, stop, budget);
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are inserted here. structured_attempt
// reads the answer by the field name "transcription", so the name must change in both places
// together. The object is built on first use and the returned reference stays valid until the
// program exits.
const nlohmann::ordered_json& transcription_output_schema() {
  static const nlohmann::ordered_json schema = [] {
    nlohmann::ordered_json field;
    field["type"] = "string";
    field["description"] = "The cleaned and processed transcription text";
    nlohmann::ordered_json s;
    s["type"] = "object";
    s["properties"]["transcription"] = field;
    s["required"] = nlohmann::ordered_json::array({"transcription"});
    s["additionalProperties"] = false;
    return s;
  }();
  return schema;
}

// The model the transcription manager currently reports takes precedence over the one selected in
// the settings, since the two can differ. Without a model manager or an entry for that model, the
// user's language is returned unresolved.
std::string effective_language(platform::Shell& app, const settings::AppSettings& settings) {
  std::string model_id = settings.selected_model;
  if (auto manager = app.try_state<transcription::TranscriptionManager>())
    if (auto current = manager->get_current_model()) model_id = *current;
  auto models = app.try_state<managers::model::ModelManager>();
  if (!models) return settings.selected_language;
  auto info = models->get_model_info(model_id);
  if (!info) return settings.selected_language;
  return transcription::resolve_language_for_model(settings.selected_language, info->supported_languages,
                                                   info->supports_language_detection);
}

// The codes are compared exactly: "zh-Hans" converts Taiwan Traditional to Simplified with
// mainland wording, "zh-Hant" converts Simplified to the Taiwan standard, and others such as "zh"
// or "en" are left alone. An empty result means either that no conversion applied or that it
// failed; the caller keeps the transcript in both cases.
std::optional<std::string> convert_chinese_variant(const std::string& transcript, const std::string& language) {
  const char* config = language == "zh-Hans" ? "tw2sp.json" : language == "zh-Hant" ? "s2tw.json" : nullptr;
  if (!config) {
    logging::debug(kLog, "effective language is not Simplified or Traditional Chinese; skipping conversion");
    return std::nullopt;
  }
  logging::debug(kLog, "Converting the transcript to the script of {}", language);
  OpenccHandle converter{opencc_open(config)};
  if (!converter.valid()) {
    logging::error(kLog, "Chinese script converter could not be built ({}); the transcript is used unchanged",
                   opencc_error());
    return std::nullopt;
  }
  // The library allocates the output, so its own function has to free it; the pointer does so on
  // every way out.
  std::unique_ptr<char, decltype(&opencc_convert_utf8_free)> out(
      opencc_convert_utf8(converter.handle, transcript.data(), transcript.size()), &opencc_convert_utf8_free);
  if (!out) {
    logging::error(kLog, "Chinese script conversion failed ({}); the transcript is used unchanged", opencc_error());
    return std::nullopt;
  }
  std::string converted(out.get());
  logging::debug(kLog, "Chinese script conversion: {} bytes in, {} bytes out", transcript.size(), converted.size());
  return converted;
}

// For a transcript A that converts to B and is rewritten to C, the final and the processed text
// are both C and the prompt is set. Without a rewrite both are B and the prompt stays empty; with
// no change at all the final text is A and the other two are empty. `stop` and `limit` apply to
// the requests, not to the conversion.
PostProcessResult postprocess_transcription(platform::Shell& app, const std::string& transcript,
                                            bool post_process, std::stop_token stop,
                                            std::chrono::milliseconds limit) {
  const auto s = settings::load_settings(app);
  PostProcessResult r{transcript, std::nullopt, std::nullopt};
  if (auto converted = convert_chinese_variant(transcript, effective_language(app, s))) r.final_text = *converted;

  if (post_process) {
    // Works on the converted text, so the model sees the script the user asked for.
    if (auto chosen = choose(s, r.final_text)) {
      if (auto rewritten = llm_step(s, *chosen, r.final_text, stop, limit)) {
        r.final_text = std::move(*rewritten);
        // Copied from final_text after the move, because the rewritten string no longer holds the
        // text by then.
        r.post_processed_text = r.final_text;
        r.post_process_prompt = chosen->prompt;
        return r;
      }
    }
  }
  // The history shows the converted text even when no rewrite followed.
  if (r.final_text != transcript) r.post_processed_text = r.final_text;
  return r;
}

}  // namespace murvelle::actions
