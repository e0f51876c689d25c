/*
 * Cleans a transcript in passes that each build a new string: custom words first, then fillers,
 * then white space. The two word passes share one walker that hands over each gap with the word
 * after it, so the spacing survives both of them. Removing a filler leaves the gaps on both sides
 * of it, which is why the collapse has to come last.
 */
#include "managers/transcription/transcript_cleanup.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace murvelle::transcription {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// ASCII punctuation only: bytes of other scripts count as letters.
bool is_edge_punct(unsigned char c) { return c < 0x80 && std::ispunct(c) && c != '\'' && c != '-'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance with a single row: after round i, row[j] is the distance between the first
// i bytes of `a` and the first j bytes of `b`. It counts bytes, so one changed letter outside
// ASCII can cost more than 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // At this point row[j] and `diag` still belong to the previous round, while row[j - 1] is
      // already this round's value.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// A word with the punctuation that surrounds it split off.
struct Token {
  std::string_view lead, core, trail;
};

// The parts are views into `word` and must not outlive its text. A word of punctuation alone ends
// up wholly in `lead`, with an empty core.
Token split_token(std::string_view word) {
  size_t b = 0, e = word.size();
  while (b < e && is_edge_punct(static_cast<unsigned char>(word[b]))) ++b;
  while (e > b && is_edge_punct(static_cast<unsigned char>(word[e - 1]))) --e;
  return {word.substr(0, b), word.substr(b, e - b), word.substr(e)};
}

// Calls `f` for every maximal run of non-space bytes, passing the gap before it too.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view gap = text.substr(start, i - start);
    size_t w = i;
    while (i < text.size() && !is_space(static_cast<unsigned char>(text[i]))) ++i;
    // White space at the end of the text arrives as a gap with an empty word, so callers that
    // append the gap keep it.
    f(gap, text.substr(w, i - w));
  }
}

}  // namespace

const std::vector<std::string>& default_filler_words() {
  static const std::vector<std::string> words{"um", "umm", "uh", "uhh", "uhm", "erm", "er", "hmm", "mm"};
  return words;
}

std::string correct_custom_words(const std::string& text, const std::vector<std::string>& words,
                                 double threshold) {
  if (words.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view gap, std::string_view word) {
    out.append(gap);
    const Token t = split_token(word);
    const std::string core = lower(t.core);
    const std::string* best = nullptr;
    // Higher than a score can get: the distance is at most the longer length, so scores end at
    // 1.0.
    double best_score = 2.0;
    for (const auto& candidate : words) {
      const std::string c = lower(candidate);
      if (c.empty() || core.empty()) continue;
      // "helo" against "hello" is one edit over five bytes, 0.2, and is replaced when the
      // threshold is 0.2 or more.
      const double score = static_cast<double>(edit_distance(core, c)) /
                           static_cast<double>(std::max(core.size(), c.size()));
      // The strict comparison lets the earlier custom word win a tie.
      if (score < best_score) best_score = score, best = &candidate;
    }
    if (best && best_score <= threshold) {
      // The custom word goes in with the user's own spelling and capitals; the lowered copy serves
      // the comparison alone.
      out.append(t.lead).append(*best).append(t.trail);
    } else {
      out.append(word);
    }
  });
  return out;
}

std::string remove_filler_words(const std::string& text, const std::vector<std::string>& fillers) {
  if (fillers.empty()) return text;
  std::vector<std::string> lowered;
  for (const auto& f : fillers) lowered.push_back(lower(f));
  std::string out;
  out.reserve(text.size());
  for_each_word(text, [&](std::string_view gap, std::string_view word) {
    const Token t = split_token(word);
    // "Um," goes together with its comma, but "um." and "(um" stay, so a sentence end or a bracket
    // is not lost.
    const bool filler = !t.core.empty() && t.lead.empty() &&
                        (t.trail.empty() || t.trail == ",") &&
                        std::find(lowered.begin(), lowered.end(), lower(t.core)) != lowered.end();
    out.append(gap);
    if (!filler) out.append(word);
  });
  return out;
}

std::string collapse_whitespace(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (unsigned char c : text) {
    if (is_space(c)) {
      // A space is owed only once something has been written, which trims the start. It is paid
      // just before the next visible byte, which trims the end.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string clean_transcript_text(std::string text, const settings::AppSettings& settings,
                                  bool custom_words_in_prompt,
                                  const OutputLanguageEvidence& evidence,
                                  const std::vector<std::string>& model_languages) {
  (void)evidence;
  (void)model_languages;
  // Correction runs before filler removal, so a word corrected into a filler is removed as well. A
  // custom filler list that is set but empty replaces the defaults and removes nothing.
  if (!custom_words_in_prompt && !settings.custom_words.empty())
    text = correct_custom_words(text, settings.custom_words, settings.word_correction_threshold);
  if (settings.filler_word_removal_enabled)
    text = remove_filler_words(text, settings.custom_filler_words ? *settings.custom_filler_words
                                                                  : default_filler_words());
  return collapse_whitespace(text);
}

}  // namespace murvelle::transcription
