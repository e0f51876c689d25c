/*
 * Converts between two- and three-letter ISO 639 codes and identifies the language of a text with
 * CLD2. Inside, languages are compared by their three-letter code: callers' codes and CLD2's own
 * languages are both mapped to it, and the answer is turned back into a short code at the end.
 * detect_text_language runs the whole path: it maps the supported codes, lets identify_language
 * pick the allowed language with the largest share, and gives up when that share is too small.
 */
#include "audio_toolkit/text/language_id.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include "audio_toolkit/text/unicode.hpp"
#include "lib/logging.hpp"

namespace murvelle::text {
namespace {

constexpr const char* kTarget = "murvelle_lib::managers::transcription";
constexpr double kReliableConfidence = 0.9;

struct Iso639Entry {
  const char* alpha3;
  const char* alpha2;
};
struct Iso639Pair {
  const char* alpha2;
  const char* alpha3;
};
#include "iso639_tables.inc"

// Binary search, so the table must be sorted in ascending byte order by the member that key names.
// lower_bound stops at the first entry not less than the code, hence the equality test before
// returning it.
template <class Entry, std::size_t N>
const Entry* find_code(const Entry (&table)[N], const char* Entry::*key, std::string_view code) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), code,
                                    [key](const Entry& e, std::string_view c) { return std::string_view(e.*key) < c; });
  return it != std::end(table) && std::string_view(it->*key) == code ? it : nullptr;
}

// The detector's languages by ISO 639-3 code. Its own codes are mostly ISO 639-1, with a few
// older forms; both Chinese scripts it tells apart are written Mandarin.
struct DetectorLanguages {
  // A multimap, because several detector languages can share one code, as the two Chinese scripts
  // do with "cmn".
  std::multimap<std::string, CLD2::Language> by_code;
  std::map<CLD2::Language, std::string> code_of;
};

// Built once on first use, which C++ makes thread-safe for a local static, and only read
// afterwards.
const DetectorLanguages& detector_languages() {
  static const DetectorLanguages table = [] {
    DetectorLanguages out;
    for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
      const auto lang = static_cast<CLD2::Language>(i);
      if (lang == CLD2::UNKNOWN_LANGUAGE) continue;
      const char* raw = CLD2::LanguageCode(lang);
      if (raw == nullptr) continue;
      std::string code = raw;
      // Renaming has to come before the length test: "zh-Hant" is neither a two- nor a
      // three-letter code and would be skipped below.
      if (code == "zh" || code == "zh-Hant") code = "cmn";
      else if (code == "iw") code = "he";
      else if (code == "jw") code = "jv";
      else if (code == "in") code = "id";
      if (code.size() == 2) {
        const auto a3 = iso639_3_of_alpha2(code);
        if (!a3) continue;
        code = std::string(*a3);
      } else if (code != "cmn" && !is_iso639_3(code)) {
        continue;
      }
      // Copies the code first and moves it second; swapping the two lines would store an emptied
      // string.
      out.code_of.emplace(lang, code);
      out.by_code.emplace(std::move(code), lang);
    }
    return out;
  }();
  return table;
}

// Gives none for a language without a two-letter code, such as Cebuano ("ceb"), and
// detect_text_language then reports no detection.
std::optional<std::string> code_for_identified(std::string_view iso639_3) {
  if (iso639_3 == "cmn") return std::string("zh");
  if (auto a2 = iso639_1_of_alpha3(iso639_3)) return std::string(*a2);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> iso639_3_of_alpha2(std::string_view alpha2) {
  if (const auto* e = find_code(kIso639ByAlpha2, &Iso639Pair::alpha2, alpha2)) return std::string_view(e->alpha3);
  return std::nullopt;
}

std::optional<std::string_view> iso639_1_of_alpha3(std::string_view alpha3) {
  const auto* e = find_code(kIso639ByAlpha3, &Iso639Entry::alpha3, alpha3);
  // An empty alpha2 marks a language that has no two-letter code; is_iso639_3 still accepts it.
  if (e == nullptr || *e->alpha2 == '\0') return std::nullopt;
  return std::string_view(e->alpha2);
}

bool is_iso639_3(std::string_view alpha3) { return find_code(kIso639ByAlpha3, &Iso639Entry::alpha3, alpha3) != nullptr; }

std::optional<std::string> identifier_language_for_code(std::string_view code) {
  std::string_view base = unicode::trim(code);
  // npos is the largest value, so min picks the first separator, or keeps the whole string when
  // there is none: "zh_Hans" gives min(npos, 2) and becomes "zh".
  base = base.substr(0, std::min(base.find('-'), base.find('_')));
  std::string lower(base);
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::string iso639_3;
  if (lower == "zh") {
    iso639_3 = "cmn";
  } else if (lower.size() == 2) {
    const auto a3 = iso639_3_of_alpha2(lower);
    if (!a3) return std::nullopt;
    iso639_3 = std::string(*a3);
  } else if (lower.size() == 3 && is_iso639_3(lower)) {
    iso639_3 = lower;
  } else {
    return std::nullopt;
  }
  // A valid code is not enough: the detector must be able to report it, or the allowed list would
  // hold languages that can never be found.
  if (detector_languages().by_code.count(iso639_3) == 0) return std::nullopt;
  return iso639_3;
}

std::optional<IdentifiedLanguage> identify_language(std::string_view text,
                                                    const std::vector<std::string>& allowed) {
  if (text.empty()) return std::nullopt;
  CLD2::Language top[3];
  int percent[3];
  double scores[3];
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  const CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints, 0, top,
                                          percent, scores, nullptr, &text_bytes, &reliable, &valid_prefix);
  // The detector reports its three most frequent languages with their share of the text; a
  // language it knows under two codes (the Chinese scripts) gets both shares.
  std::map<std::string, int> shares;
  for (int i = 0; i < 3; ++i) {
    if (top[i] == CLD2::UNKNOWN_LANGUAGE || percent[i] <= 0) continue;
    const auto& code_of = detector_languages().code_of;
    if (auto it = code_of.find(top[i]); it != code_of.end()) shares[it->second] += percent[i];
  }
  std::optional<IdentifiedLanguage> best;
  for (const auto& [iso639_3, share] : shares) {
    // Shares are not rescaled after this filter. In a text that is 60% English and 40% German,
    // with only German allowed, the confidence is 0.40.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), iso639_3) == allowed.end()) continue;
    // Summed shares are capped to keep the result within 0 to 1. Chinese shares of 50 and 45 add
    // up to a confidence of 0.95.
    const double confidence = std::min(share, 100) / 100.0;
    if (!best || confidence > best->confidence) best = IdentifiedLanguage{iso639_3, confidence};
  }
  return best;
}

std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& supported) {
  std::vector<std::string> allowed;
  for (const auto& code : supported)
    if (auto lang = identifier_language_for_code(code)) allowed.push_back(std::move(*lang));
  // identify_language reads an empty list as every language, so stopping here keeps unknown
  // supported codes from lifting the restriction.
  if (!supported.empty() && allowed.empty()) return std::nullopt;
  const auto found = identify_language(text, allowed);
  // Strictly above: a share of 90% is rejected and 91% passes.
  if (!found || !(found->confidence > kReliableConfidence)) return std::nullopt;
  auto code = code_for_identified(found->iso639_3);
  if (!code) return std::nullopt;
  logging::debug(kTarget, "Text-based language detection resolved '{}'", *code);
  return code;
}

}  // namespace murvelle::text
