#pragma once
// The clean-up every local transcript passes before it leaves the manager: custom-word
// correction, filler-word removal and white-space collapse.
#include <string>
#include <vector>

#include "managers/transcription/language.hpp"
#include "settings/app_settings.hpp"

namespace murvelle::transcription {

// Filler words removed when the user has no list of their own.
const std::vector<std::string>& default_filler_words();

// Replaces each word whose letters lie within `threshold` (edit distance over the longer
// length, letter case ignored) of a custom word by that custom word; punctuation around
// the word is kept.
std::string correct_custom_words(const std::string& text, const std::vector<std::string>& words,
                                 double threshold);
// Drops whole words equal to a filler (letter case ignored) with a comma that follows them.
std::string remove_filler_words(const std::string& text, const std::vector<std::string>& fillers);
// Runs of white space become one space; both ends trimmed.
std::string collapse_whitespace(const std::string& text);

// Never fails. Custom-word correction is skipped when the words already reached the model
// as its prompt. The evidence and the model's languages are accepted for the language
// detection step, which this build does not perform.
std::string clean_transcript_text(std::string text, const settings::AppSettings& settings,
                                  bool custom_words_in_prompt,
                                  const OutputLanguageEvidence& evidence,
                                  const std::vector<std::string>& model_languages);

}  // namespace murvelle::transcription
