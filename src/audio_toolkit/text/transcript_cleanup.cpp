/*
 * Turns a raw transcript into its final text. clean_transcript_text runs the steps in a fixed
 * order: repair the UTF-8, replace near misses of the custom words, settle the language, remove
 * filler words, collapse stutters and white space, and trim. Custom words are matched by edit
 * distance over windows of one to three tokens, with a bonus for equal Soundex codes; filler words
 * are removed by one PCRE2 pattern each. The substitutions run with PCRE2's UTF check switched
 * off, so text must be valid UTF-8 before it reaches them.
 */
#include "audio_toolkit/text/transcript_cleanup.hpp"

// Has to precede the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library,
// which works on UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>

#include "audio_toolkit/text/language_id.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "utils/text.hpp"

namespace murvelle::text {
namespace {

// In bytes of the normalised, joined window; a longer window is never compared.
constexpr std::size_t kMaxCandidateLength = 50;
// Scores are better when lower, so this factor lets a word that sounds alike pass at a greater
// edit distance.
constexpr double kSoundexFactor = 0.3;

const char* const kDefaultFillerWords[] = {"uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                           "ahm", "hmm", "hm", "mmm", "хм", "ммм"};

struct LanguageFillers {
  std::string_view base;
  std::vector<const char*> words;
};
// Used only when the base language matches. Moving "um" to the default list would delete an
// ordinary German word from German transcripts.
const LanguageFillers kLanguageFillerWords[] = {
    {"en", {"um", "ah", "eh", "ha"}},
    {"de", {"äh", "ähm"}},
    {"fr", {"euh"}},
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Regex = std::unique_ptr<pcre2_code, CodeDeleter>;
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// UTF and UCP make \b and \s follow Unicode, so the "ä" of "äh" counts as a word character. A
// pattern that does not compile gives a null pointer.
Regex compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Regex(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
}

// Every match replaced by `replacement`; the subject is well-formed UTF-8.
std::string replace_all(const pcre2_code* re, std::string_view subject, std::string_view replacement) {
  std::string out(subject.size() + 16, '\0');
  // With the overflow-length option, a buffer that is too small makes PCRE2 report the size it
  // needs, terminating zero included. The second attempt uses that size, so two are enough.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    // The literal option keeps a "$" in the replacement from being read as a group reference. The
    // skipped UTF check is why callers must pass valid text.
    const int rc = pcre2_substitute(
        re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_LITERAL | PCRE2_NO_UTF_CHECK,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    // On an error other than lack of room the subject comes back unchanged, so a failed
    // substitution never loses text.
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length, '\0');
  }
  return std::string(subject);
}

// Tokens at runs of white space, without empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool space = unicode::is_white_space(unicode::next(text, pos));
    if (space && in_token) tokens.push_back(text.substr(start, here - start));
    if (!space && !in_token) start = here;
    in_token = !space;
  }
  if (in_token) tokens.push_back(text.substr(start));
  return tokens;
}

// Line breaks and tabs between the original tokens come back as single spaces, since only the
// tokens are kept.
template <class Tokens>
std::string join(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

// True for an empty string as well, so callers test for emptiness themselves.
bool is_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool is_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The Levenshtein distance when it is at most `cap`, otherwise cap + 1; only the diagonal
// band that can still stay within the cap is computed.
std::size_t bounded_levenshtein(std::string_view a, std::string_view b, std::size_t cap,
                                std::vector<std::size_t>& row) {
  // A single row is updated in place: before pass i, row[j] is the distance between the first i -
  // 1 bytes of a and the first j bytes of b. The caller supplies the vector so that repeated calls
  // reuse its memory.
  const std::size_t n = a.size(), m = b.size();
  const std::size_t over = cap + 1;
  // The distance is at least the difference in length, so this exit needs no table.
  if ((n > m ? n - m : m - n) > cap) return over;
  row.resize(m + 1);
  for (std::size_t j = 0; j <= m; ++j) row[j] = std::min(j, over);
  for (std::size_t i = 1; i <= n; ++i) {
    // Cells further than cap from the diagonal cost more than cap. With cap 2 and i = 5, only
    // columns 3 to 7 are computed.
    const std::size_t lo = i > cap ? i - cap : 1;
    const std::size_t hi = std::min(m, i + cap);
    std::size_t diag = row[lo - 1];
    // The cell left of the band is set to over so that a stale value cannot offer a cheaper path.
    // In column 0 it is the true cost of deleting i bytes. The old value must be saved in diag
    // first.
    row[lo - 1] = lo == 1 ? std::min(i, over) : over;
    std::size_t row_min = row[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      // At the right edge, j = i + cap lay outside the previous band and still holds its starting
      // value, which is over, so reading it does no harm.
      const std::size_t up = row[j];
      const std::size_t value = std::min({up + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diag = up;
      row[j] = std::min(value, over);
      row_min = std::min(row_min, row[j]);
    }
    // The row minimum never falls from one row to the next, so once it passes the cap the result
    // is settled.
    if (row_min >= over) return over;
  }
  return row[m];
}

struct Entry {
  std::string form;
  // Position in the caller's word list; a word containing "&" can own two entries with the same
  // index.
  std::size_t index;
  bool letters_only;
  std::string code;  // Soundex, when letters only
};

struct Token {
  // Views into the transcript, which must stay unchanged while the tokens are in use.
  std::string_view text, lead, trail;
  std::string norm;
  bool ascii_norm;
};

// Case of the replacement after the window's first token.
std::string cased_like(std::string_view word, std::string_view token) {
  // For the word "kernel", the token "KERNAL" gives "KERNEL", "Kernal" gives "Kernel" and "kernal"
  // gives "kernel".
  std::size_t pos = 0;
  bool all_upper = true;
  while (pos < token.size())
    if (!unicode::is_uppercase(unicode::next(token, pos))) {
      all_upper = false;
      break;
    }
  if (all_upper) return unicode::to_upper(word);
  pos = 0;
  // Without a leading capital the word keeps the spelling of the custom list. With one, only its
  // first character is raised, so capitals further on survive.
  if (!unicode::is_uppercase(unicode::next(token, pos)) || word.empty()) return std::string(word);
  std::size_t rest = 0;
  const char32_t first = unicode::next(word, rest);
  std::string out;
  unicode::append(out, unicode::first_of_upper(first));
  out.append(word.substr(rest));
  return out;
}

// Filler pattern of one word; every ASCII punctuation character is escaped, which PCRE2
// always reads as the literal character.
std::string filler_pattern(std::string_view word) {
  // "hm" becomes (?i)\bhm\b[,.]?, which turns "Hm, yes" into " yes". The boundaries keep it from
  // matching inside "hmm", and the space left behind goes in the later white-space steps.
  std::string pattern = "(?i)\\b";
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    // Letters and digits stay unescaped because a backslash would give them another meaning, as in
    // \b or \d. Bytes of multi-byte characters are copied as they are.
    if (u < 0x80 && !std::isalnum(u) && u > 0x20) pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += "\\b[,.]?";
  return pattern;
}

bool is_blank(std::string_view word) { return unicode::trim(word).empty(); }

}  // namespace

std::string OutputLanguageEvidence::debug_text() const {
  switch (kind) {
    case Kind::UserSelected: return "UserSelected(" + code + ")";
    case Kind::ModelConstrained: return "ModelConstrained(" + code + ")";
    case Kind::ModelDetected: return "ModelDetected(" + code + ")";
    case Kind::TextDetected: return "TextDetected(" + code + ")";
    case Kind::TranslatedToEnglish: return "TranslatedToEnglish";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

// Only the part before the first hyphen counts, so "pt-BR" finds "pt-PT". The first match in list
// order wins, and the pointer is valid only as long as the list is left unchanged.
const std::string* find_language_by_base_code(const std::vector<std::string>& supported, std::string_view code) {
  const auto base = [](std::string_view c) { return c.substr(0, c.find('-')); };
  for (const auto& s : supported)
    if (base(s) == base(code)) return &s;
  return nullptr;
}

// Drops punctuation and spaces and lowers the case, so "Co-Op," and "coop" compare equal.
std::string normalize_for_matching(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(text, pos);
    if (!unicode::is_alphanumeric(c)) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else {
      // Mapped alone: one character's lower case, never its neighbours' context.
      out += unicode::to_lower(text.substr(start, pos - start));
    }
  }
  return out;
}

// Punctuation between the outermost alphanumerics belongs to the core: "(foo-bar)," splits into
// "(" and "),".
std::pair<std::string_view, std::string_view> split_token_affixes(std::string_view token) {
  std::size_t first = std::string_view::npos, after_last = 0, pos = 0;
  while (pos < token.size()) {
    const std::size_t start = pos;
    if (unicode::is_alphanumeric(unicode::next(token, pos))) {
      if (first == std::string_view::npos) first = start;
      after_last = pos;
    }
  }
  // A token without alphanumerics is returned as both affixes. Its non-empty trail then stops
  // apply_custom_words from joining it to the token after it.
  if (first == std::string_view::npos) return {token, token};
  return {token.substr(0, first), token.substr(after_last)};
}

// Expects lower-case ASCII letters, as normalize_for_matching produces. "robert" keeps its r, the
// rest becomes 0, 1, 0, 6, 3, and dropping the zeros gives "r163".
std::string soundex(std::string_view word) {
  if (word.empty()) return {};
  std::string symbols;
  for (std::size_t i = 1; i < word.size(); ++i) {
    char digit;
    switch (word[i]) {
      case 'b': case 'f': case 'p': case 'v': digit = '1'; break;
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': digit = '2'; break;
      case 'd': case 't': digit = '3'; break;
      case 'l': digit = '4'; break;
      case 'm': case 'n': digit = '5'; break;
      case 'r': digit = '6'; break;
      // Skipped without a symbol, so equal digits on both sides merge. A vowel instead writes a 0
      // that keeps them apart: in "tymczak" the c and z merge, but the k after the a counts again,
      // giving "t522".
      case 'h': case 'w': continue;
      default: digit = '0';
    }
    if (symbols.empty() || symbols.back() != digit) symbols.push_back(digit);
  }
  std::string code(1, word[0]);
  for (char s : symbols)
    if (s != '0') code.push_back(s);
  // Cuts long codes and pads short ones to four characters: "lee" becomes "l000".
  code.resize(4, '0');
  return code;
}

// With the longer length as cap the band covers the whole table, so the result is exact.
std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row;
  return bounded_levenshtein(a, b, std::max(a.size(), b.size()), row);
}

// "R&D" yields "rd" and, with the sign spelled out, "randd", so both spoken forms can match. A
// form containing non-ASCII letters is left out.
std::vector<CustomWordEntry> custom_word_candidates(const std::vector<std::string>& words) {
  std::vector<CustomWordEntry> entries;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string plain = normalize_for_matching(words[i]);
    if (!plain.empty() && is_ascii_alnum(plain)) entries.push_back({plain, i});
    if (words[i].find('&') == std::string::npos) continue;
    std::string spelled;
    for (char c : words[i]) {
      if (c == '&') spelled += " and ";
      else spelled.push_back(c);
    }
    std::string amp = normalize_for_matching(spelled);
    if (!amp.empty() && is_ascii_alnum(amp) && amp != plain) entries.push_back({std::move(amp), i});
  }
  return entries;
}

// Walks the tokens greedily from left to right: the best-scoring window at each position is
// replaced as a whole, otherwise one token is copied. A score has to be strictly below the
// threshold, so a threshold of zero replaces nothing, not even an exact match.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& words, double threshold) {
  std::vector<Entry> entries;
  for (auto& e : custom_word_candidates(words)) {
    const bool letters = is_ascii_letters(e.form);
    std::string code = letters ? soundex(e.form) : std::string();
    entries.push_back({std::move(e.form), e.index, letters, std::move(code)});
  }
  std::vector<Token> tokens;
  for (auto t : split_whitespace(text)) {
    auto [lead, trail] = split_token_affixes(t);
    std::string norm = normalize_for_matching(t);
    const bool ascii = is_ascii_alnum(norm);
    tokens.push_back({t, lead, trail, std::move(norm), ascii});
  }

  std::vector<std::string> out;
  std::string candidate;
  std::vector<std::size_t> row;
  std::size_t p = 0;
  while (p < tokens.size()) {
    struct Best {
      std::size_t index;
      double score;
      std::size_t size;
    };
    std::optional<Best> best;
    // Larger windows go first, and a smaller one must score strictly better to displace them. For
    // the word "coop", the text "co op" matches at two tokens with score 0, and "co" alone can no
    // longer win.
    for (std::size_t n = 3; n >= 1; --n) {
      if (p + n > tokens.size()) continue;
      bool rejected = false;
      // Punctuation after any token but the last blocks the window, so "co, op" is not joined.
      for (std::size_t k = 0; k + 1 < n && !rejected; ++k) rejected = !tokens[p + k].trail.empty();
      candidate.clear();
      for (std::size_t k = 0; k < n && !rejected; ++k) {
        rejected = !tokens[p + k].ascii_norm;
        candidate += tokens[p + k].norm;
      }
      if (rejected || candidate.empty() || candidate.size() > kMaxCandidateLength) continue;
      const bool letters = is_ascii_letters(candidate);
      const std::string code = letters ? soundex(candidate) : std::string();

      std::optional<Best> window;
      for (const auto& e : entries) {
        const std::size_t cn = candidate.size(), m = e.form.size(), longest = std::max(cn, m);
        const double diff = static_cast<double>(cn > m ? cn - m : m - cn);
        // Allows a length difference of 2 for forms of up to 8 characters and a quarter of the
        // longer length above that, so 3 at 12.
        if (diff > std::max(0.25 * static_cast<double>(longest), 2.0)) continue;
        // Only a score below every bar still in force can change the outcome; the distance
        // is computed no further than that bar allows.
        double bar = threshold;
        if (window) bar = std::min(bar, window->score);
        if (best) bar = std::min(bar, best->score);
        // After an exact match the bar is 0 and nothing can score below it, so the remaining
        // entries are skipped.
        if (!(bar > 0.0)) continue;
        const double factor = letters && e.letters_only && code == e.code ? kSoundexFactor : 1.0;
        // Turns the bar back into a number of edits. With bar 0.2 and length 7 that is 1.4,
        // rounded up to 2; an equal Soundex code raises it to 4.67, rounded up to 5. Rounding up
        // only admits extra candidates, which the exact score test below still judges.
        const double reach = std::ceil(bar / factor * static_cast<double>(longest));
        const std::size_t cap = reach >= static_cast<double>(longest) ? longest : static_cast<std::size_t>(reach);
        const std::size_t d = bounded_levenshtein(candidate, e.form, cap, row);
        if (d > cap) continue;
        // "kernal" against "kernel" has distance 1 over length 6, about 0.167. Both have the code
        // "k654", so the score drops to 0.05.
        const double score = (longest == 0 ? 1.0 : static_cast<double>(d) / static_cast<double>(longest)) * factor;
        if (score < threshold && (!window || score < window->score)) window = Best{e.index, score, n};
      }
      if (window && (!best || window->score < best->score)) best = window;
    }
    if (!best) {
      out.emplace_back(tokens[p].text);
      ++p;
      continue;
    }
    // Keeps the punctuation in front of the first token and behind the last, so "(kernal),"
    // becomes "(kernel),".
    std::string replaced(tokens[p].lead);
    replaced += cased_like(words[best->index], tokens[p].text);
    replaced += tokens[p + best->size - 1].trail;
    out.push_back(std::move(replaced));
    // Moves past the whole window, so replaced tokens are not matched again.
    p += best->size;
  }
  return join(out);
}

std::vector<std::string> filler_words_for(const std::optional<std::vector<std::string>>& custom,
                                          const std::optional<std::string>& language) {
  std::vector<std::string> words;
  // A custom list replaces the default and the language words alike. An empty one therefore
  // removes nothing, and the language is not looked at.
  if (custom) {
    // A blank entry would match the gap after every word and strip each comma and period.
    for (const auto& w : *custom)
      if (!is_blank(w)) words.push_back(w);
    return words;
  }
  words.assign(std::begin(kDefaultFillerWords), std::end(kDefaultFillerWords));
  if (!language) return words;
  const std::string_view code(*language);
  // Cuts at whichever separator comes first, so "en-US" and "en_US" both select the "en" words.
  const std::string_view base = code.substr(0, std::min(code.find('-'), code.find('_')));
  for (const auto& extra : kLanguageFillerWords)
    if (extra.base == base) words.insert(words.end(), extra.words.begin(), extra.words.end());
  return words;
}

std::string remove_filler_words(std::string text, const std::vector<std::string>& words) {
  // Needed because replace_all tells PCRE2 not to check the text.
  if (!utils::is_valid_utf8(text)) text = utils::repair_utf8(text);
  for (const auto& w : words) {
    // A word that does not compile (ill-formed UTF-8) is left out.
    const Regex re = compile(filler_pattern(w));
    if (re) text = replace_all(re.get(), text, "");
  }
  return text;
}

// Reduces a word said three or more times in a row to its first occurrence: "The the the cat"
// becomes "The cat". A pair such as "that that" can be proper language and stays.
std::string collapse_stutters(std::string_view text) {
  const auto tokens = split_whitespace(text);
  if (tokens.empty()) return std::string(text);
  std::vector<std::string> lowers;
  lowers.reserve(tokens.size());
  for (auto t : tokens) lowers.push_back(unicode::to_lower(t));
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& lower = lowers[i];
    bool alphabetic = true;
    // Only purely alphabetic tokens collapse, so "1 1 1" and "no, no, no," are kept as they are.
    for (std::size_t pos = 0; pos < lower.size() && alphabetic;) alphabetic = unicode::is_alphabetic(unicode::next(lower, pos));
    std::size_t run = 1;
    if (alphabetic)
      while (i + run < tokens.size() && lowers[i + run] == lower) ++run;
    kept.push_back(tokens[i]);
    // For a pair it advances by one, and the next pass keeps the second word as a run of its own.
    i += run >= 3 ? run : 1;
  }
  return join(kept);
}

std::string collapse_whitespace(std::string_view text) {
  // Compiled once per process; function-local initialisation is safe on concurrent first use.
  static const Regex multi_whitespace = compile("\\s{2,}");
  const std::string valid = utils::is_valid_utf8(text) ? std::string(text) : utils::repair_utf8(text);
  return replace_all(multi_whitespace.get(), valid, " ");
}

std::string clean_transcript_text(std::string text, const settings::AppSettings& settings,
                                  bool custom_words_in_prompt, const OutputLanguageEvidence& evidence,
                                  const std::vector<std::string>& supported) {
  if (!utils::is_valid_utf8(text)) text = utils::repair_utf8(text);
  if (!custom_words_in_prompt && !settings.custom_words.empty())
    text = apply_custom_words(text, settings.custom_words, settings.word_correction_threshold);

  std::optional<std::string> language;
  using Kind = OutputLanguageEvidence::Kind;
  switch (evidence.kind) {
    case Kind::UserSelected:
    case Kind::ModelConstrained:
    case Kind::ModelDetected:
    case Kind::TextDetected: language = evidence.code; break;
    // Translated text carries no code of its own, so the English filler words are selected
    // directly.
    case Kind::TranslatedToEnglish: language = "en"; break;
    case Kind::Unknown:
      // Detection runs only when its result will be used: with removal off or a custom list given,
      // the language changes nothing. It reads the text after custom-word correction.
      if (settings.filler_word_removal_enabled && !settings.custom_filler_words)
        language = detect_text_language(text, supported);
      break;
  }

  // Has to come before the stutter step, because a filler can split a run: in English, "no um no
  // no" first loses "um" and then collapses to "no".
  if (settings.filler_word_removal_enabled)
    text = remove_filler_words(std::move(text), filler_words_for(settings.custom_filler_words, language));
  text = collapse_whitespace(collapse_stutters(text));
  // If only fillers were said, as in "um, uh" in English, a lone space is left at this point and
  // trimming makes the result empty.
  return std::string(unicode::trim(text));
}

}  // namespace murvelle::text
