// SenseVoice models scripted to echo what they receive: the language and text-normalisation
// ids, the row count, and whether the features arrived normalised.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engines/onnx/sense_voice/sense_voice.hpp"
#include "test_support.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// Throws instead of using ASSERT, which gtest allows only in functions returning void. An uncaught
// exception fails the calling test and carries the model's own error text.
SenseVoiceModel load_ok(const std::string& folder) {
  auto model = SenseVoiceModel::load(fixture(folder));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

// U+2581, the word-start mark that SentencePiece puts on pieces. Segments keep it, while the
// joined text turns it into a space or drops it, as the expectations below show.
const std::string kMark = "\xE2\x96\x81";

TEST(SenseVoice, RegularModelReadsMetadataAndPrefersInt8) {
  auto model = load_ok("sv_regular");  // its plain model.onnx is not a model
  const auto& md = model.metadata();
  EXPECT_FALSE(md.is_nano);
  EXPECT_EQ(md.vocab_size, 40);
  EXPECT_EQ(md.lfr_window_size, 7u);
  EXPECT_EQ(md.lfr_window_shift, 6u);
  EXPECT_EQ(md.with_itn, 14);
  EXPECT_EQ(md.without_itn, 15);
  // The whole map is compared, so an extra language fails the test just as a missing one does.
  const std::map<std::string, int32_t> defaults{{"auto", 0}, {"zh", 3},  {"en", 4},
                                                {"ja", 11},  {"ko", 12}, {"yue", 7}};
  EXPECT_EQ(md.language_ids, defaults);
  // 560 is 80 values per frame times the window of 7 frames, the width of one stacked row.
  EXPECT_EQ(md.neg_mean.size(), 560u);
  EXPECT_EQ(model.input_names(),
            (std::vector<std::string>{"x", "x_length", "language", "text_norm"}));
  EXPECT_FALSE(load_ok("sv_lower_nano").metadata().is_nano);
}

TEST(SenseVoice, TranscribesWithLanguageItnAndSegments) {
  auto model = load_ok("sv_regular");
  // One second: R = 16 rows, CTC over 20 of the 22 output frames (the last two say "late").
  auto result = model.transcribe(tone(16000), "en", true);
  ASSERT_TRUE(result) << result.error().display();
  // k4 echoes the id of "en" and k14 the id for text normalisation switched on; cmvn shows that
  // the features arrived normalised. The mark before the apostrophe adds no space, so the last
  // three pieces read as one word.
  EXPECT_EQ(result->text, "k4 k14 cmvn don't");
  ASSERT_TRUE(result->segments);
  const std::vector<std::string> texts{kMark + "k4", kMark + "k14", kMark + "cmvn", kMark + "don",
                                       kMark + "'",  "t",           ""};
  // A start is the output frame less the four leading ones, times 0.06 s (shift 6 at 10 ms per
  // frame). Frame 7 gives (7 - 4) * 0.06 = 0.18. Gaps such as 0.18 to 0.30 are frames that yield
  // no new token. The last token has empty text yet still gets its segment.
  const std::vector<float> starts{0.0f, 0.06f, 0.12f, 0.18f, 0.30f, 0.36f, 0.48f};
  ASSERT_EQ(result->segments->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& seg = (*result->segments)[i];
    EXPECT_EQ(seg.text, texts[i]) << i;
    EXPECT_FLOAT_EQ(seg.start, starts[i]) << i;
    // A segment lasts until the next one starts; the last has no successor and gets a fixed 0.06
    // s.
    EXPECT_FLOAT_EQ(seg.end, i + 1 < starts.size() ? starts[i + 1] : starts[i] + 0.06f) << i;
  }

  struct Case {
    const char* language;
    bool itn;
    const char* text;
  };
  // The empty language must behave like "auto" and send id 0. The second id follows the flag
  // alone: 14 when it is on, 15 when off.
  for (const Case& c : {Case{"auto", true, "k0 k14"}, Case{"", false, "k0 k15"},
                        Case{"yue", false, "k7 k15"}, Case{"ko", true, "k12 k14"}}) {
    auto r = model.transcribe(tone(16000), c.language, c.itn);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, std::string(c.text) + " cmvn don't") << c.language;
  }
}

TEST(SenseVoice, ShortInputsAndUnknownLanguages) {
  auto model = load_ok("sv_regular");
  // 1359 samples give 6 frames: no row, no language check, no run.
  auto empty = model.transcribe(tone(1359), "fr", true);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->segments);
  // 1360 samples give one row; only the four leading tokens and the language fit.
  auto one = model.transcribe(tone(1360), "zh", true);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->text, "k3");

  auto unknown = model.transcribe(tone(16000), "fr", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "config error: Unknown language: fr");
  EXPECT_TRUE(model.transcribe(tone(16000), "en", true));  // still usable
}

TEST(SenseVoice, DeclaredLanguagesShiftAndItnIdsComeFromMetadata) {
  auto model = load_ok("sv_custom");
  // Languages declared in the model replace the built-in map rather than extend it, which is why
  // "auto" is refused further down.
  EXPECT_EQ(model.metadata().language_ids, (std::map<std::string, int32_t>{{"en", 4}}));
  auto r = model.transcribe(tone(16000), "en", true);
  ASSERT_TRUE(r) << r.error().display();
  // Shift 3: 31 rows, so the CTC length 35 reaches the "late" frames; no statistics, no CMVN.
  EXPECT_EQ(r->text, "k4 k15 don't late");
  ASSERT_TRUE(r->segments);
  // With shift 3 a frame is worth 0.03 s, so output frame 20 starts at (20 - 4) * 0.03 = 0.48. The
  // closing 0.06 s does not shrink with the shift.
  EXPECT_FLOAT_EQ(r->segments->back().start, 0.48f);
  EXPECT_FLOAT_EQ(r->segments->back().end, 0.54f);
  auto automatic = model.transcribe(tone(16000), "auto", true);
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error().display(), "config error: Unknown language: auto");
}

TEST(SenseVoice, NanoModelDecodesTokensAndSkipsNormalisation) {
  auto model = load_ok("sv_nano");
  EXPECT_TRUE(model.metadata().is_nano);
  EXPECT_TRUE(model.metadata().language_ids.empty());
  EXPECT_TRUE(model.metadata().neg_mean.empty());
  EXPECT_EQ(model.tokens().at(1), kMark + "hi");
  EXPECT_EQ(model.tokens().at(2), "abc!");  // not base64
  EXPECT_EQ(model.tokens().at(3), "//4=");  // base64 of bytes that are not UTF-8
  // "fr" is refused by the regular model but accepted here, where the language map is empty.
  auto r = model.transcribe(tone(16000), "fr", false);
  ASSERT_TRUE(r) << r.error().display();
  // Only the first piece carries a word mark, and a leading one leaves no space, so the three
  // texts run together. Tokens that could not be decoded appear as they stand in the file.
  EXPECT_EQ(r->text, "hiabc!//4=");
  ASSERT_TRUE(r->segments);
  ASSERT_EQ(r->segments->size(), 3u);
  EXPECT_FLOAT_EQ((*r->segments)[2].start, 0.18f);
  EXPECT_FLOAT_EQ((*r->segments)[2].end, 0.24f);
}

TEST(SenseVoice, AssemblyDropsLeadingTokensAndJoinsApostrophes) {
  const TokenMap tokens{{5, kMark + "don"}, {6, kMark + "'"}, {7, "t"}};
  CtcResult decoded{{1, 2, 3, 4}, {0, 1, 2, 3}};
  // Four decoded tokens are exactly the four to drop, so nothing remains and the segments are
  // absent rather than an empty list.
  auto none = assemble_sense_voice_result(decoded, tokens, 4, 6);
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.segments);
  decoded = {{1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 5, 10, 11}};
  auto r = assemble_sense_voice_result(decoded, tokens, 4, 6);
  EXPECT_EQ(r.text, "don't");
  ASSERT_TRUE(r.segments);
  // The apostrophe sits at frame 10: (10 - 4) * 6 * 10 ms = 0.36 s.
  EXPECT_FLOAT_EQ((*r.segments)[1].start, 0.36f);

  // Byte pieces of one character make one segment.
  const TokenMap bytes{{5, kMark + "caf"}, {6, "<0xC3>"}, {7, "<0xA9>"}};
  decoded = {{1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 5, 10, 11}};
  auto b = assemble_sense_voice_result(decoded, bytes, 4, 6);
  EXPECT_EQ(b.text, "caf\xC3\xA9");
  ASSERT_TRUE(b.segments);
  ASSERT_EQ(b.segments->size(), 2u);
  EXPECT_EQ((*b.segments)[1].text, "\xC3\xA9");
  // The merged segment takes its start from the first byte piece, at frame 10, not from the second
  // at frame 11.
  EXPECT_FLOAT_EQ((*b.segments)[1].start, 0.36f);
}

TEST(SenseVoice, MalformedModelsAreRefused) {
  struct Case {
    const char* folder;
    EngineError::Kind kind;
    std::string display;  // empty: only the kind is checked
  };
  const auto dir = fixture("");
  const Case cases[] = {
      {"sv_no_vocab_size", EngineError::Kind::Config,
       "config error: Missing required metadata key: vocab_size"},
      {"sv_two_inputs", EngineError::Kind::Config, ""},
      {"sv_zero_window", EngineError::Kind::Config, ""},
      {"sv_negative_shift", EngineError::Kind::Config, ""},
      {"sv_short_stats", EngineError::Kind::Config, ""},
      {"sv_bad_int", EngineError::Kind::Config, ""},
      {"sv_broken", EngineError::Kind::Inference, ""},
      {"sv_no_tokens", EngineError::Kind::ModelNotFound,
       "model not found: " + (fixture("sv_no_tokens") / "tokens.txt").string()},
      {"ga_empty", EngineError::Kind::ModelNotFound,
       "model not found: " + (fixture("ga_empty") / "model.onnx").string()},
  };
  for (const auto& c : cases) {
    auto model = SenseVoiceModel::load(fixture(c.folder));
    ASSERT_FALSE(model) << c.folder;
    EXPECT_EQ(model.error().kind(), c.kind) << c.folder << ": " << model.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(model.error().display(), c.display);
    }
  }

  // This model loads without complaint; its output is rejected only once a run has produced it, so
  // the error comes from transcribe and not from load.
  auto flat = load_ok("sv_flat_output");
  auto r = flat.transcribe(tone(16000), "en", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Inference);
}

}  // namespace
}  // namespace murvelle::engines::onnx
