// Clean-up of a 500-word dictation against 100 custom words, with and without the text-based
// language detection.
#include <benchmark/benchmark.h>

#include <random>

#include "audio_toolkit/text/transcript_cleanup.hpp"

namespace {

using murvelle::text::OutputLanguageEvidence;

// Both length bounds are inclusive. Letter indexes stop at 25, so the array's closing zero byte is
// never drawn.
std::string random_word(std::mt19937& rng, int min_len, int max_len) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> len(min_len, max_len), letter(0, 25);
  std::string w;
  for (int i = len(rng); i > 0; --i) w.push_back(kLetters[letter(rng)]);
  return w;
}

struct Fixture {
  std::string text;
  murvelle::settings::AppSettings settings;
};

// The fixed seed gives each benchmark that calls this the same words and text, so their times can
// be compared.
Fixture make_fixture() {
  std::mt19937 rng(42);
  Fixture f;
  for (int i = 0; i < 100; ++i) f.settings.custom_words.push_back(random_word(rng, 4, 12));
  const char* const kCommon[] = {"the", "we", "should", "uh,", "take", "and", "then", "um", "so", "I", "think"};
  for (int i = 0; i < 500; ++i) {
    if (!f.text.empty()) f.text.push_back(' ');
    // One word in five is a custom word or a near miss, the rest everyday words and fillers.
    if (i % 5 == 0) {
      // i / 5 runs from 0 to 99 here, so each custom word is placed exactly once: i = 35 takes
      // word 7.
      std::string w = f.settings.custom_words[static_cast<size_t>(i / 5) % 100];
      // Even-numbered words get their middle letter overwritten, the odd ones stay exact. Words
      // have at least 4 letters, so the index is valid (2 for a 4-letter word); a middle letter
      // that is already x leaves an exact match.
      if (i % 10 == 0) w[w.size() / 2] = 'x';
      f.text += w;
    } else {
      // The list has 11 entries, which shares no factor with the step of 5, so the places taken by
      // custom words move through the list instead of always hiding the same filler.
      f.text += kCommon[static_cast<size_t>(i) % std::size(kCommon)];
    }
  }
  return f;
}

// Fixture and evidence are built before the loop and stay out of the time. Only the evidence
// argument differs from the detecting benchmark below.
void BM_Cleanup500Words100CustomWords(benchmark::State& state) {
  const Fixture f = make_fixture();
  const auto evidence = OutputLanguageEvidence::user_selected("en");
  for (auto _ : state)
    benchmark::DoNotOptimize(murvelle::text::clean_transcript_text(f.text, f.settings, false, evidence, {}));
}
BENCHMARK(BM_Cleanup500Words100CustomWords)->Unit(benchmark::kMillisecond);

void BM_Cleanup500WordsDetectingLanguage(benchmark::State& state) {
  const Fixture f = make_fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        murvelle::text::clean_transcript_text(f.text, f.settings, false, OutputLanguageEvidence::unknown(), {}));
}
BENCHMARK(BM_Cleanup500WordsDetectingLanguage)->Unit(benchmark::kMillisecond);

void BM_CustomWordsOnly(benchmark::State& state) {
  const Fixture f = make_fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(murvelle::text::apply_custom_words(f.text, f.settings.custom_words, 0.18));
}
BENCHMARK(BM_CustomWordsOnly)->Unit(benchmark::kMillisecond);

}  // namespace
