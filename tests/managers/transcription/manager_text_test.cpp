// The pure steps around an engine run: language choice, output-language evidence, the
// transcript clean-up, the event payload and exception texts.
#include <gtest/gtest.h>

#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/language.hpp"
#include "managers/transcription/model_state_event.hpp"
#include "audio_toolkit/text/transcript_cleanup.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace murvelle::transcription {
namespace {

using Langs = std::vector<std::string>;

// A request is kept if the model lists no languages. Otherwise a region is dropped to match (en-US
// gives en), while zh-Hant survives against zh-Hans. Without detection, "auto" takes the English
// entry as the model spells it, even when listed second, or else the first entry, with zh-Hans cut
// to zh. An unlisted "fr" becomes the first entry, or "auto" if the model detects languages.
TEST(LanguageForModel, Table) {
  struct Case { std::string requested; Langs supported; bool detects; std::string expected; };
  const Case cases[] = {
      {"de", {}, true, "de"},
      {"de", {}, false, "de"},
      {"en-US", {"en", "de"}, false, "en"},
      {"zh-Hant", {"zh-Hans", "en"}, false, "zh-Hant"},
      {"auto", {"en", "de"}, true, "auto"},
      {"auto", {"de", "en-GB"}, false, "en-GB"},
      {"auto", {"zh-Hans", "ja"}, false, "zh"},
      {"fr", {"de", "ja"}, false, "de"},
      {"fr", {"de", "ja"}, true, "auto"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_language_for_model(c.requested, c.supported, c.detects), c.expected) << c.requested;
}

// Translation happens only in the "auto" row, which yields the target "en" and a true flag.
// English input needs none, and a model that cannot translate keeps its source language. zh-Hant
// is passed as the listed "zh"; a language outside the list, or an empty list, leaves the engine
// without a language.
TEST(RunLanguage, Table) {
  struct Case { bool translate; std::string resolved; Langs supported; bool can; RunLanguage expected; };
  const Case cases[] = {
      {true, "en", {"en", "de"}, true, {"en", std::nullopt, false}},
      {true, "auto", {"en", "de"}, true, {std::nullopt, "en", true}},
      {false, "zh-Hant", {"zh", "en"}, true, {"zh", std::nullopt, false}},
      {true, "de", {"en", "de"}, false, {"de", std::nullopt, false}},
      {false, "fr", {"en", "de"}, true, {std::nullopt, std::nullopt, false}},
      {false, "de", {}, true, {std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_run_language(c.translate, c.resolved, c.supported, c.can), c.expected) << c.resolved;
}

// Translation overrides everything else. UserSelected requires the user's choice to agree with the
// language given to the engine, so de-AT matches de but fr does not. With no language given, a
// single supported one is still proof; "auto" with two candidates proves nothing.
TEST(OutputLanguageEvidence, TableAndDebugForm) {
  struct Case { std::string selected; std::optional<std::string> given; Langs supported; bool translated; std::string expected; };
  const Case cases[] = {
      {"auto", "de", {"de", "en"}, false, "ModelConstrained(de)"},
      {"de-AT", "de", {"de", "en"}, false, "UserSelected(de)"},
      {"fr", "de", {"de", "en"}, false, "ModelConstrained(de)"},
      {"auto", std::nullopt, {"ru"}, false, "ModelConstrained(ru)"},
      {"auto", "auto", {"ru", "en"}, false, "Unknown"},
      {"de", "de", {"de"}, true, "TranslatedToEnglish"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(derive_output_language_evidence(c.selected, c.given, c.supported, c.translated).debug_text(),
              c.expected);
}

// Chinese script variants fold into zh, but en-US is not cut to en: it falls back to "auto" like
// an unsupported language.
TEST(SenseVoiceLanguage, MapsKnownCodesAndScripts) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh", "zh"}, {"en", "en"}, {"yue", "yue"}, {"zh-Hant", "zh"}, {"zh-Hans", "zh"},
      {"de", "auto"}, {"auto", "auto"}, {"en-US", "auto"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sense_voice_language(in), out) << in;
}

TEST(TranscriptCleanup, CorrectsRemovesAndCollapses) {
  settings::AppSettings s;
  s.custom_words = {"Murvelle", "Kubernetes"};
  // "murvele" lacks one of the eight letters in "Murvelle", 0.125 by plain edit distance and so
  // under the limit, while "kubectl" is far from "Kubernetes".
  s.word_correction_threshold = 0.18;
  struct Case { std::string in; bool prompted; std::string out; };
  const Case cases[] = {
      {"  um, I use  kubernetes\tdaily. ", false, "um, I use Kubernetes daily."},  // "um" is an English extra
      {"open murvele, uh now", false, "open Murvelle, now"},
      {"open murvele now", true, "open murvele now"},  // the model already saw the words
      {"Umbrella humming", false, "Umbrella humming"},  // fillers are whole words only
      {"far from kubectl", false, "far from kubectl"},  // beyond the threshold
  };
  // The output language is unknown here, which is why "um" stays in the first case while "uh" goes
  // in the second. Prompting turns off word correction.
  for (const auto& c : cases)
    EXPECT_EQ(text::clean_transcript_text(c.in, s, c.prompted, OutputLanguageEvidence::unknown(), {}), c.out) << c.in;

  // With filler removal off, runs of spaces are still collapsed.
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(text::clean_transcript_text("um  yes", s, false, {}, {}), "um yes");
  s.filler_word_removal_enabled = true;
  // The custom filler goes and the comma before it stays.
  s.custom_filler_words = std::vector<std::string>{"like"};
  EXPECT_EQ(text::clean_transcript_text("um, like yes", s, false, {}, {}), "um, yes");
}

// Comparing the dumped text fixes the key order too, and requires absent values to appear as null
// instead of being left out.
TEST(ModelStateEvent, PayloadKeysInOrderWithNulls) {
  EXPECT_EQ(ModelStateEvent({"loading_started", "ga", std::nullopt, std::nullopt}).to_json().dump(),
            R"({"event_type":"loading_started","model_id":"ga","model_name":null,"error":null})");
  EXPECT_EQ(ModelStateEvent({"unloaded", std::nullopt, std::nullopt, "Engine panicked: boom"}).to_json().dump(),
            R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":"Engine panicked: boom"})");
}

TEST(PanicPayload, TextsOfThrownValues) {
  // The argument is taken by value, so the literal "static" decays and is thrown as const char*, a
  // different type from the std::string case. The integer is neither text nor a standard exception
  // and gets the fallback.
  auto text_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      // Must be called inside the handler, where current_exception still refers to the thrown
      // value.
      return panic_payload_to_string(std::current_exception());
    }
  };
  EXPECT_EQ(text_of(std::runtime_error("bad tensor")), "bad tensor");
  EXPECT_EQ(text_of(std::string("owned")), "owned");
  EXPECT_EQ(text_of("static"), "static");
  EXPECT_EQ(text_of(42), "unknown panic");
}

}  // namespace
}  // namespace murvelle::transcription
