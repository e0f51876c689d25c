// Moonshine models whose merged decoder follows a script only while the engine feeds it the
// previous token, grows the decoder cache, keeps the encoder cache of the first step and
// passes masks of the right length; a slip shows as the token WRONG.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "engines/onnx/moonshine/moonshine.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// Exercises MoonshineModel from load to text, and MoonshineTokenizer on small files written by
// each test. transcribe derives a token budget from the duration unless the caller passes one,
// runs generate, and decodes the ids; generate returns the start token followed by what the
// decoder produced. The tests pin down where that loop ends, which durations are accepted, and
// which message a damaged model gives. The tokenizer tests then cover reading the vocabulary,
// refusing bad files and joining pieces into text.
MoonshineModel load_ok(const std::string& folder) {
  auto model = MoonshineModel::load(fixture(folder));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

// Turns an error into text, so a comparison that fails shows the engine's message instead of
// reading a missing result.
std::string text_of(MoonshineModel& model, size_t samples) {
  auto r = model.transcribe(tone(samples));
  if (!r) return "error: " + r.error().display();
  EXPECT_FALSE(r->segments);
  return r->text;
}

// Ends in a newline on purpose: this decoder keeps white space at the end of the text.
const std::string kScript = "Hello world caf\xC3\xA9!\n";

TEST(Moonshine, FollowsTheScriptThroughTheCache) {
  // Loaded once each: a session costs more to open than the whole script costs to run.
  std::map<std::string, MoonshineModel> models;
  for (const char* folder : {"moonshine", "moonshine_masks", "moonshine_small"}) {
    // The model is moved into the map. The reference stays good while further models are added,
    // since std::map does not move its elements.
    auto& model = models.emplace(folder, load_ok(folder)).first->second;
    EXPECT_EQ(text_of(model, 32000), kScript) << folder;
    // A model serves any number of calls; nothing carries over.
    EXPECT_EQ(text_of(model, 32000), kScript) << folder;
  }
  // The two folders differ in geometry, so a value fixed in the engine would fail one of these
  // lines.
  EXPECT_EQ(models.at("moonshine").geometry(), (MoonshineGeometry{8, 8, 52}));
  EXPECT_EQ(models.at("moonshine_small").geometry(), (MoonshineGeometry{2, 2, 4}));
  const auto& masks = models.at("moonshine_masks");
  // The mask is an input only where the model declares one, so the names have to come from the
  // loaded model.
  EXPECT_EQ(masks.encoder_input_names(),
            (std::vector<std::string>{"input_values", "attention_mask"}));
  EXPECT_EQ(masks.decoder_input_names().size(), 4u + 32u);
  EXPECT_EQ(models.at("moonshine").encoder_input_names(),
            (std::vector<std::string>{"input_values"}));
}

TEST(Moonshine, GenerationEndsAtTheBudgetTheEndTokenOrARepeat) {
  auto model = load_ok("moonshine");
  {
    murvelle::testing::LogCapture log;
    // 1 s: a budget of 6 cuts the script after "café"; the cut is reported, not silent.
    EXPECT_EQ(text_of(model, 16000), "Hello world caf\xC3\xA9");
    EXPECT_TRUE(log.contains(
        "[vokrun::onnx::moonshine::model][DEBUG] Transcribing 16000 samples (1.00s), "
        "max_length=6"));
    EXPECT_TRUE(log.contains(
        "[vokrun::onnx::moonshine::model][WARN] Token budget of 6 reached before the end token "
        "(1.00s of audio); the transcript may be incomplete"));
    // Text must not reach the info or warning level; the budget warning above reports the cut
    // without quoting it.
    for (const auto& line : log.lines()) {
      if (line.find("][INFO]") != std::string::npos || line.find("][WARN]") != std::string::npos) {
        EXPECT_EQ(line.find("Hello"), std::string::npos) << line;
      }
    }
  }
  auto ids = model.generate(tone(1600), 1);
  ASSERT_TRUE(ids) << ids.error().display();
  // The start token 1 does not count against the budget: a budget of 1 gives two ids.
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 3}));
  // The caller's budget (a faster variant's rate) replaces the default one.
  auto longer = model.transcribe(tone(16000), 9);
  ASSERT_TRUE(longer) << longer.error().display();
  EXPECT_EQ(longer->text, kScript);

  auto eos = load_ok("moonshine_eos");
  auto only_start = eos.generate(tone(32000), 12);
  ASSERT_TRUE(only_start);
  // The end token is not returned, so a model that ends at once leaves the start token alone, and
  // that decodes to empty text.
  EXPECT_EQ(*only_start, (std::vector<int64_t>{1}));
  EXPECT_EQ(text_of(eos, 32000), "");

  auto repeat = load_ok("moonshine_repeat");
  murvelle::testing::LogCapture log;
  // Two seconds allow 12 tokens, so it is the ninth repeat, not the budget, that ends the run;
  // eight stay in the text.
  EXPECT_EQ(text_of(repeat, 32000), "la la la la la la la la");
  EXPECT_TRUE(log.contains(
      "[vokrun::decode::greedy][WARN] Greedy decode: token 10 repeated 9 consecutive times, "
      "stopping"));
}

TEST(Moonshine, DurationLimitsAndBudget) {
  auto model = load_ok("moonshine");
  struct Case {
    size_t samples;
    const char* seconds;  // empty: accepted
  };
  // Both limits are inclusive: 1,600 and 1,024,000 samples pass, and one sample beyond either
  // fails. The message rounds to two places, so 1,599 samples read as 0.10 although they are too
  // short.
  for (const Case& c : {Case{0, "0.00"}, Case{1599, "0.10"}, Case{1024001, "64.00"},
                        Case{1600, ""}, Case{1024000, ""}}) {
    // A budget of 1 keeps the accepted 64 s case cheap, because only the duration check matters
    // here.
    auto r = model.generate(tone(c.samples), 1);
    if (*c.seconds) {
      ASSERT_FALSE(r) << c.samples;
      EXPECT_EQ(r.error().display(),
                std::string("inference error: Audio duration must be between 0.1s and 64s, got ") +
                    c.seconds + "s");
    } else {
      ASSERT_TRUE(r) << c.samples << ": " << r.error().display();
      EXPECT_EQ(r->size(), 2u);
    }
  }
  // 64 s with the default budget runs the whole script.
  EXPECT_EQ(text_of(model, 1024000), kScript);

  struct Budget {
    size_t samples;
    float rate;
    size_t max_length;
  };
  // Seconds times rate, rounded up: 16,001 samples at 6 per second give 6.0004, hence 7. A
  // negative rate gives 0 and does not wrap round to a huge unsigned count.
  for (const Budget& b : {Budget{1600, 6, 1}, Budget{16000, 6, 6}, Budget{16001, 6, 7},
                          Budget{1024000, 6, 384}, Budget{32000, 13, 26}, Budget{0, 6, 0},
                          Budget{16000, -1, 0}})
    EXPECT_EQ(moonshine_max_length(b.samples, b.rate), b.max_length) << b.samples;
}

TEST(Moonshine, MalformedModelsAreErrors) {
  struct Case {
    const char* folder;
    std::string display;
  };
  const Case load_cases[] = {
      {"moonshine_no_decoder",
       "model not found: " + (fixture("moonshine_no_decoder") / "decoder_model_merged.onnx").string()},
      {"moonshine_missing",
       "model not found: " + (fixture("moonshine_missing") / "encoder_model.onnx").string()},
      {"moonshine_no_tokenizer",
       "model not found: " + (fixture("moonshine_no_tokenizer") / "tokenizer.json").string()},
  };
  {
    murvelle::testing::LogCapture log;
    ASSERT_TRUE(MoonshineModel::load(fixture("moonshine")));
    const std::string target = "[vokrun::onnx::moonshine::model][INFO] ";
    EXPECT_TRUE(log.contains(target + "Loading Moonshine encoder from " +
                             (fixture("moonshine") / "encoder_model.onnx").string() + "..."));
    EXPECT_TRUE(log.contains(target + "Loading Moonshine decoder from " +
                             (fixture("moonshine") / "decoder_model_merged.onnx").string() + "..."));
  }
  // These fail at load, and the message carries the full path of the file that was not found.
  for (const auto& c : load_cases) {
    auto model = MoonshineModel::load(fixture(c.folder));
    ASSERT_FALSE(model) << c.folder;
    EXPECT_EQ(model.error().display(), c.display);
  }
  // These load, and fail once the networks run. Logits of shape [1, 0, 16] hold no position to
  // pick a token from, so the shape is refused before it is read.
  const Case run_cases[] = {
      {"moonshine_no_states", "inference error: Missing output: last_hidden_state"},
      {"moonshine_no_logits", "inference error: Missing output: logits"},
      {"moonshine_empty_logits",
       "inference error: logits must have shape [batch, positions, vocabulary], got [1, 0, 16]"},
  };
  for (const auto& c : run_cases) {
    auto model = load_ok(c.folder);
    // One second lies within the duration limits, so the duration check cannot answer first.
    auto r = model.transcribe(tone(16000));
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// GoogleTest builds a new object for each test, so each one works in its own folder. path_ is made
// from temp_ and must stay declared after it.
class TokenizerFile : public ::testing::Test {
 protected:
  murvelle::testing::TempDir temp_{"moonshine_tokenizer"};
  std::filesystem::path path_ = temp_ / "tokenizer.json";
  // Overwrites the same file on each call, so a test can try many texts. The temporary stream
  // closes before the tokenizer opens the file.
  EngineResult<MoonshineTokenizer> load(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return MoonshineTokenizer::load(path_);
  }
};

TEST_F(TokenizerFile, ReadsVocabularyAndSpecialIds) {
  auto t = load(R"({"added_tokens": [
      {"id": 1, "special": true}, {"id": 9, "special": "true"}, {"id": 3.5, "special": true},
      {"id": -1, "special": true}, {"special": true}, 7, {"id": 1, "special": true},
      {"id": 4294967298, "special": true}, {"id": 4, "special": false}],
    "model": {"vocab": {"b": 5, "a": 5, "<s>": 1, "neg": -2, "frac": 2.5, "str": "3",
                        "big": 4294967303, "\u2581Hello": 10, "\u2581world": 11}}} )");
  ASSERT_TRUE(t) << t.error().display();
  // Ids that are negative, fractional or strings are left out. 4294967303 is 2^32 + 7 and is kept
  // as 7. Two pieces claim id 5, and "b" is the one that stays.
  const std::map<uint32_t, std::string> vocab{
      {1, "<s>"}, {5, "b"}, {7, "big"}, {10, "\xE2\x96\x81Hello"}, {11, "\xE2\x96\x81world"}};
  EXPECT_EQ(t->vocab(), vocab);
  // An entry counts only with an integer id that is not negative and a "special" that is the
  // boolean true. The repeated 1 is kept twice, and 4294967298 becomes 2 in 32 bits.
  EXPECT_EQ(t->special_ids(), (std::vector<uint32_t>{1, 1, 2}));
}

TEST_F(TokenizerFile, RefusesNestingPastTheBoundAndFilesThatAreNotRegular) {
  std::string deep = R"({"model": {"vocab": {"a": 1}}, "x": )" + std::string(1'000'000, '[');
  deep += std::string(1'000'000, ']') + "}";
  auto nested = load(deep);
  ASSERT_FALSE(nested);
  // The first bracket is at column 37 and the outer object is level 1. The 256th bracket, at
  // column 37 + 255 = 292, would therefore open level 257.
  EXPECT_EQ(nested.error().display(), "config error: nested deeper than 256 levels at line 1, column 292");
  // mkfifo fails if the path exists, so the file from the first half has to go.
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);  // reading it would wait for a writer forever
  auto fifo = MoonshineTokenizer::load(path_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(), "cannot read " + path_.string() + ": not a regular file (a FIFO)");
}

TEST_F(TokenizerFile, RefusesFilesWithoutAVocabulary) {
  // The vocabulary must be an object under "model" with at least one usable id. The last text has
  // the right form, but neither -1 nor 0.5 counts as an id.
  for (const char* text : {R"({"model": {"vocab": ["a", "b"]}})", R"({"model": {}})", R"([1, 2])",
                           R"({"vocab": {"a": 1}})", R"({"model": {"vocab": {"a": -1, "b": 0.5}}})"}) {
    auto t = load(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().display(), "config error: No vocabulary found in tokenizer.json") << text;
  }
  // Text cut short, text after the end and a bare word are syntax errors; their message must say
  // where, unlike the fixed one above.
  for (const char* text : {"{\"model\": ", "{} x", "{\n  \"model\": nope}"}) {
    auto t = load(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind(), EngineError::Kind::Config);
    EXPECT_NE(t.error().payload().find("line"), std::string::npos) << t.error().payload();
  }
  // A directory exists but cannot be read as a file, which is an Io error and not a Config one.
  auto unreadable = MoonshineTokenizer::load(std::filesystem::temp_directory_path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), EngineError::Kind::Io);
}

TEST_F(TokenizerFile, DecodesPiecesBytesAndSpaces) {
  auto t = load(R"({"added_tokens": [{"id": 1, "special": true}],
    "model": {"vocab": {"<s>": 1, "\u2581Hello": 2, "\u2581world": 3, "<0xC3>": 4, "<0xA9>": 5,
      "<0x0A>": 6, "\u2581\u2581x": 7, "\u2581": 8, "<0X41>": 9, "caf": 10}}})");
  ASSERT_TRUE(t) << t.error().display();
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
  };
  // 2^32 + 10 comes down to 10 in 32 bits, so it decodes as "caf".
  const int64_t wrapped = (int64_t{1} << 32) + 10;
  const Case cases[] = {
      {{1, 2, 3}, "Hello world"},
      {{10, 4, 5, 6}, "caf\xC3\xA9\n"},
      {{4}, "\xEF\xBF\xBD"},
      {{7, 8}, " x "},
      {{9}, "<0X41>"},
      {{wrapped, 99, -1, 1}, "caf"},
      {{}, ""},
      {{1, 1, 42}, ""},
  };
  // Pieces like <0xC3> stand for one byte and are joined before the UTF-8 check; with a capital X
  // the piece is plain text. One leading space is dropped and the rest stay, so 7 and 8 give " x
  // ". Unknown and special ids add nothing.
  for (const auto& c : cases) EXPECT_EQ(t->decode(c.ids), c.text);
}

}  // namespace
}  // namespace murvelle::engines::onnx
