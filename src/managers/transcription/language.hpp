#pragma once
// Choosing the language a model is asked for, and what is known about the language of the
// text it gives back.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_toolkit/text/language_evidence.hpp"

namespace murvelle::transcription {

// The text before the first "-" (the whole code without one).
std::string_view primary_subtag(std::string_view code);

// The code to use for a model: `requested` when the model has no list, else a code of its
// list that shares the primary subtag ("zh-Hans"/"zh-Hant" kept as asked), else "auto"
// when the model detects, else its English entry, else its first entry (Chinese scripts
// as "zh").
std::string resolve_language_for_model(const std::string& requested,
                                       const std::vector<std::string>& supported, bool detects);

struct RunLanguage {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool translate = false;
  bool operator==(const RunLanguage&) const = default;
};

// Options of a transcription-library run.
RunLanguage resolve_run_language(bool translate_requested, const std::string& resolved,
                                 const std::vector<std::string>& supported, bool can_translate);

// Why the output is taken to be in a language; the clean-up reads it too.
using text::OutputLanguageEvidence;

OutputLanguageEvidence derive_output_language_evidence(const std::string& selected,
                                                       const std::optional<std::string>& given,
                                                       const std::vector<std::string>& supported,
                                                       bool translated);

}  // namespace murvelle::transcription
