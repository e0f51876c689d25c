#pragma once
// Language codes: the ISO 639 tables and text-based language identification.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::text {

// The ISO 639-3 code of an ISO 639-1 code ("de" -> "deu"), exact lower-case match.
std::optional<std::string_view> iso639_3_of_alpha2(std::string_view alpha2);
// The ISO 639-1 code of an ISO 639-3 code ("deu" -> "de"); none for codes without one.
std::optional<std::string_view> iso639_1_of_alpha3(std::string_view alpha3);
bool is_iso639_3(std::string_view alpha3);

// The identifier's language (its ISO 639-3 code, Mandarin as "cmn") for a language code
// such as "de-DE", "zh_Hans" or "deu"; none when the code names nothing the identifier knows.
std::optional<std::string> identifier_language_for_code(std::string_view code);

// The identifier's verdict: a language and the share of the text attributed to it (0..1).
struct IdentifiedLanguage {
  std::string iso639_3;
  double confidence = 0.0;
};
// Identifies the language of a valid UTF-8 text among `allowed` (ISO 639-3 codes; empty:
// every language). The confidence is the share of the text the detector gives that language.
std::optional<IdentifiedLanguage> identify_language(std::string_view text,
                                                    const std::vector<std::string>& allowed);

// A code for the language of the text ("de", "zh"), only when the identifier is reliable
// (confidence above 0.9). With `supported` given, only those languages are considered, and
// none of them being known to the identifier means no detection. Logs the code it returns.
std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& supported);

}  // namespace murvelle::text
