#pragma once
// The clean-up of a transcript before it leaves the transcription manager: custom-word
// correction, filler words (with the language they are chosen for), stuttered words and
// white space. Every function is pure; invalid UTF-8 in the input reads as U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/text/language_evidence.hpp"
#include "settings/app_settings.hpp"

namespace murvelle::text {

// Never fails. Custom-word correction is skipped when the words already reached the model as
// its prompt. `supported` is the model's list of language codes (may be empty).
std::string clean_transcript_text(std::string text, const settings::AppSettings& settings,
                                  bool custom_words_in_prompt, const OutputLanguageEvidence& evidence,
                                  const std::vector<std::string>& supported);

// The first code of `supported` whose part before the first "-" equals that of `code`, byte
// for byte.
const std::string* find_language_by_base_code(const std::vector<std::string>& supported,
                                              std::string_view code);

// One matching form of a custom word and the index of the word it came from.
struct CustomWordEntry {
  std::string form;
  std::size_t index = 0;
  bool operator==(const CustomWordEntry&) const = default;
};
// Per word: its plain form, then its form with "&" read as " and " when that differs.
std::vector<CustomWordEntry> custom_word_candidates(const std::vector<std::string>& words);
// Corrects runs of one to three tokens that sound or spell like a custom word; a score
// strictly below `threshold` is needed. Tokens come out joined by single spaces.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& words, double threshold);

// The alphanumeric characters of the text, lower-cased and concatenated.
std::string normalize_for_matching(std::string_view text);
// The characters before the first and after the last alphanumeric character; both the whole
// token when it has none.
std::pair<std::string_view, std::string_view> split_token_affixes(std::string_view token);
// The four-symbol code of a lower-case ASCII word ("pfister" -> "p123").
std::string soundex(std::string_view word);
std::size_t levenshtein(std::string_view a, std::string_view b);

// The filler words to strip: the user's list (blank entries ignored) when present, else the
// built-in words plus those of the base language of `language`.
std::vector<std::string> filler_words_for(const std::optional<std::vector<std::string>>& custom,
                                          const std::optional<std::string>& language);
// Removes each word as a whole word in any letter case, with one comma or period after it.
std::string remove_filler_words(std::string text, const std::vector<std::string>& words);
// Runs of three or more equal purely alphabetic tokens (letter case ignored) become their first.
std::string collapse_stutters(std::string_view text);
// Two or more white-space characters become one space.
std::string collapse_whitespace(std::string_view text);

}  // namespace murvelle::text
