// The clean-up of a dictated text, end to end and by its steps.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_toolkit/text/transcript_cleanup.hpp"
#include "lib/log_capture.hpp"

namespace murvelle::text {
namespace {

using Langs = std::vector<std::string>;
using Words = std::vector<std::string>;
using E = OutputLanguageEvidence;

// The "äh," is the probe in this text: it goes only once German is established, by evidence or
// detection, so an unchanged result shows that the German fillers were not applied.
const std::string kGerman =
    "Also, äh, ich glaube, wir sollten morgen früh mit dem Zug nach Berlin fahren, weil die "
    "Autobahn wegen der Bauarbeiten gesperrt ist. Danach könnten wir im Hotel einchecken und "
    "am Abend gemeinsam in der Altstadt essen gehen.";
const std::string kGermanCleaned =
    "Also, ich glaube, wir sollten morgen früh mit dem Zug nach Berlin fahren, weil die "
    "Autobahn wegen der Bauarbeiten gesperrt ist. Danach könnten wir im Hotel einchecken und "
    "am Abend gemeinsam in der Altstadt essen gehen.";

// Rows are filled by position and name only as many fields as they need. Changing a late field
// means spelling out the ones before it, and a field inserted in the middle would shift the
// existing rows.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
  Words custom_words = {};
  E evidence = E::unknown();
  Langs supported = {};
  // At 0.0 not even "chat gpt" is turned into ChatGPT.
  double threshold = 0.18;
  // Nullopt keeps the built-in filler lists. A list, even an empty one, replaces them: with
  // Words{} the text "um, uh yes" stays as it is.
  std::optional<Words> custom_fillers = std::nullopt;
  bool fillers = true;
  // When true, custom words are not corrected in the text, because the prompt already held them.
  bool in_prompt = false;
};

TEST(TranscriptCleanup, Table) {
  const Words chatgpt{"ChatGPT"};
  // Some rows pin how the steps combine. Without a known language "uh" still goes but "um" stays,
  // as it needs English evidence. Three equal words in a row shrink to one while two stay, and
  // this also happens with filler removal off: "uh uh uh yes" gives "uh yes". Matched custom words
  // keep the punctuation around them, but a comma inside a pair, as in "chat, gpt", prevents the
  // join. An invalid byte becomes U+FFFD, and the space left by a removed final "uh" is trimmed.
  const Case cases[] = {
      {"pair of tokens", "i use chat gpt daily.", "i use ChatGPT daily.", chatgpt},
      {"all upper", "i use CHAT GPT daily.", "i use CHATGPT daily.", chatgpt},
      {"capitalised, comma kept", "Chat gpt, daily", "ChatGPT, daily", chatgpt},
      {"comma ends the pair", "chat, gpt daily", "chat, gpt daily", chatgpt},
      {"zero threshold", "i use chat gpt daily.", "i use chat gpt daily.", chatgpt, E::unknown(), {}, 0.0},
      {"words already in the prompt", "i use chat gpt daily.", "i use chat gpt daily.", chatgpt, E::unknown(), {},
       0.18, std::nullopt, true, true},
      {"non-ASCII custom word unused", "ask müller or muller", "ask müller or muller", {"Müller"}},
      {"ampersand as and", "the r and d team", "the R&D team", {"R&D"}},
      {"ampersand plain form", "the rd team", "the R&D team", {"R&D"}},
      {"sounds alike", "ask kathryn now", "ask Katherine now", {"Katherine"}},
      {"longer window wins a tie", "chat gpt", "ChatGPT", {"Chat", "ChatGPT"}},
      {"affixes kept", "(chatgpt)!", "(ChatGPT)!", chatgpt},
      {"line breaks with custom words", "a\n\nb \t c", "a b c", {"Zed"}},
      {"line breaks without", "a\n\nb \t c", "a b c"},
      {"English fillers", "Um, so I think uh we should", "so I think we should", {}, E::user_selected("en")},
      {"no detection, no extras", "Um, so I think uh we should", "Um, so I think we should", {}, E::unknown(),
       {"xx"}},
      {"hyphen is a boundary", "uh-huh yes", "-huh yes", {}, E::model_detected("en")},
      {"translated is English", "ha, that is it", "that is it", {}, E::translated()},
      {"German extras by region code", "äh ja, ÄHM gut", "ja, gut", {}, E::user_selected("de-DE")},
      {"French by underscore code", "euh. oui", "oui", {}, E::model_constrained("fr_CA")},
      {"base code is case-sensitive", "um yes", "um yes", {}, E::model_detected("EN")},
      {"text-detected evidence", "ähm gut", "gut", {}, E{E::Kind::TextDetected, "de"}},
      {"Cyrillic fillers", "ХМ, да", "да"},
      {"custom fillers replace the list", "uh, I like, a.b axb", "uh, I axb", {}, E::user_selected("en"), {}, 0.18,
       Words{"like", "a.b"}},
      {"empty custom filler list", "um, uh yes", "um, uh yes", {}, E::user_selected("en"), {}, 0.18, Words{}},
      {"blank custom fillers ignored", "Hello, world. ok", "Hello, world. ok", {}, E::unknown(), {}, 0.18,
       Words{"", " "}},
      {"filler removal off", "uh uh uh yes", "uh yes", {}, E::user_selected("en"), {}, 0.18, std::nullopt, false},
      {"stutter of three", "I I I think", "I think"},
      {"run of two stays", "the the cat", "the the cat"},
      {"case-insensitive run", "No no NO", "No"},
      {"digits are not words", "1 1 1", "1 1 1"},
      {"punctuation is not a word", "well, well, well", "well, well, well"},
      {"white space only", " \t\n\u3000 ", ""},
      {"unknown languages, German kept", kGerman, kGerman, {}, E::unknown(), {"xx", "qqq-ZZ", "abcd"}},
      {"German detected among supported", kGerman, kGermanCleaned, {}, E::unknown(), {"en", "de-DE"}},
      {"German not supported", kGerman, kGerman, {}, E::unknown(), {"en", "fr"}},
      {"ill-formed UTF-8", "caf\xff uh", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row keep one row's words or switches from leaking into the next.
    settings::AppSettings s;
    s.custom_words = c.custom_words;
    s.word_correction_threshold = c.threshold;
    s.custom_filler_words = c.custom_fillers;
    s.filler_word_removal_enabled = c.fillers;
    EXPECT_EQ(clean_transcript_text(c.text, s, c.in_prompt, c.evidence, c.supported), c.expected) << c.name;
  }
}

// The closing quote is part of the searched text, so "de" cannot match a longer code that starts
// with the same letters.
bool logged_detection(testing::LogCapture& logs, const std::string& code) {
  const std::string line = "[murvelle_lib::managers::transcription][DEBUG] Text-based language detection resolved '" +
                           code + "'";
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(line) != std::string::npos; });
}

TEST(TranscriptCleanup, GermanWithUnknownEvidenceIsDetectedFromTheText) {
  testing::LogCapture logs;
  const settings::AppSettings s;
  // An empty supported list leaves detection unrestricted, so German is found and its filler
  // removed.
  EXPECT_EQ(clean_transcript_text(kGerman, s, false, E::unknown(), {}), kGermanCleaned);
  EXPECT_TRUE(logged_detection(logs, "de"));
}

TEST(TranscriptCleanup, NoDetectionWithCustomFillersOrRemovalOff) {
  testing::LogCapture logs;
  settings::AppSettings s;
  // An empty list still counts as a custom one, so the text is not examined for its language.
  s.custom_filler_words = Words{};
  EXPECT_EQ(clean_transcript_text(kGerman, s, false, E::unknown(), {}), kGerman);
  // Back to the built-in lists, so that the second half depends on the removal switch alone.
  s.custom_filler_words.reset();
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(clean_transcript_text(kGerman, s, false, E::unknown(), {}), kGerman);
  EXPECT_FALSE(logged_detection(logs, "de"));
}

TEST(FindLanguageByBaseCode, Table) {
  struct Case { Langs supported; std::string code; const char* expected; };
  // The wanted code is cut at its hyphen before comparing, so en-GB finds en-US. List entries are
  // matched with case and are not cut at an underscore: neither "EN" nor "pt_BR" is found.
  const Case cases[] = {
      {{"en-US", "de"}, "en-GB", "en-US"},
      {{"zh-Hans"}, "zh", "zh-Hans"},
      {{"EN"}, "en", nullptr},
      {{"pt_BR"}, "pt", nullptr},
      {{}, "en", nullptr},
  };
  for (const auto& c : cases) {
    // The pointer refers to an element of c.supported, so it is valid only while that list lives
    // unchanged.
    const std::string* found = find_language_by_base_code(c.supported, c.code);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.code;
    } else {
      ASSERT_NE(found, nullptr) << c.code;
      EXPECT_EQ(*found, c.expected);
      EXPECT_GE(found, c.supported.data());  // a reference into the list, not a copy
    }
  }
}

TEST(CustomWordCandidates, PlainAndAmpersandForms) {
  // Each entry pairs a matching form with the index of its word in the input. An ampersand gives
  // two forms, one without it and one with "and" in its place: "a&b&" becomes ab and aandband.
  // "Müller" and "§" give none, yet the indices after them still count their places. A lone "&"
  // has no plain form, only "and".
  EXPECT_EQ(custom_word_candidates({"R&D", "Müller", "a&b&", "X-2", "&", "§"}),
            (std::vector<CustomWordEntry>{{"rd", 0}, {"randd", 0}, {"ab", 2}, {"aandband", 2}, {"x2", 3},
                                          {"and", 4}}));
}

TEST(Soundex, Variant) {
  // The first letter's own digit does not suppress an equal one after it: in pfister, f still
  // counts, giving 1, 2, 3 for f, s, t. Equal digits next to each other merge, also across an h,
  // so the s and c of ashcraft yield a single 2. In tymczak a vowel separates cz from k, so 2
  // appears twice. Short results are filled with zeros.
  const std::pair<const char*, const char*> cases[] = {
      {"pfister", "p123"}, {"ashcraft", "a261"}, {"katherine", "k365"}, {"kathryn", "k365"},
      {"a", "a000"},       {"robert", "r163"},   {"tymczak", "t522"},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(soundex(word), code) << word;
}

TEST(TokenAffixes, Table) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(split_token_affixes("(Chat,"), P("(", ","));
  EXPECT_EQ(split_token_affixes("«Grüße»!"), P("«", "»!"));
  // With no letter or digit in the token, the whole of it is returned both as prefix and as
  // suffix.
  EXPECT_EQ(split_token_affixes("--"), P("--", "--"));
  // The hyphen and the space are dropped while ½ stays. Lower-casing İ gives two code points, i
  // and a combining dot, so the result can hold more code points than the letters it came from.
  EXPECT_EQ(normalize_for_matching("Ünïcode-3½ İ"), "ünïcode3½i\u0307");
}

}  // namespace
}  // namespace murvelle::text
