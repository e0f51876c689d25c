// Canary models whose decoder replays the prompt it was given (through its memory cache) and
// says whether the encoder heard sound, so the text shows every step of the pipeline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/onnx/canary/canary.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;
using testing::tone;

// Checks the Canary engine from the vocabulary file up to the finished text, mostly on small
// fixture models. The vocabulary tests write their own files and the text assembly test fills a
// vocabulary by hand; the others load a fixture folder and run the whole pipeline or its encode,
// build_prompt and decode steps one by one. Log lines are part of what is checked, so a LogCapture
// has to exist before the call whose output it should hold. A fixture that does not load throws
// here, which fails the test at once.
CanaryModel load_ok(const std::string& folder) {
  auto model = CanaryModel::load(fixture(folder));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

// The folder is made on the first call and shared by the later ones, so each case needs its own
// file name or it overwrites an earlier file. Binary mode keeps the carriage returns and the
// invalid UTF-8 byte exactly as given.
std::filesystem::path write_vocab(const std::string& name, const std::string& content) {
  static const murvelle::testing::TempDir dir{"murvelle_canary"};  // this process's own
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// For lines whose end varies from run to run and so cannot be compared whole.
bool has_line_starting(testing::LogCapture& log, const std::string& prefix) {
  for (const auto& line : log.lines())
    if (line.starts_with(prefix)) return true;
  return false;
}

// UTF-8 for U+2581, the sign that marks the start of a word inside a piece; the assembled text has
// a space in its place.
const std::string kMark = "\xE2\x96\x81";

TEST(CanaryVocab, SplitsAtTheLastSpaceAndLaterLinesWin) {
  // One file with every tolerated oddity: a CRLF ending, a blank line, a token with a space inside
  // ("a b" with id 7), blanks around an entry, an explicit plus sign and a negative id.
  const auto path = write_vocab(
      "ok.txt", "<|endoftext|> 3\r\n\n" + kMark + "a 5\n" + kMark + "a 6\na b 7\n\t plus +8 \n-x -9");
  testing::LogCapture log;
  auto vocab = CanaryVocab::load(path);
  ASSERT_TRUE(vocab) << vocab.error().display();
  EXPECT_EQ(vocab->end_of_text_id, 3);
  EXPECT_EQ(vocab->token_count, 5u);  // "▁a" stands twice
  EXPECT_EQ(vocab->token_to_id.at(kMark + "a"), 6);
  // Only the token's own entry moved on to 6; the older id 5 still decodes to the same piece.
  EXPECT_EQ(vocab->id_to_token.at(5), kMark + "a");
  EXPECT_EQ(vocab->token_to_id.at("a b"), 7);
  EXPECT_EQ(vocab->token_to_id.at("plus"), 8);
  EXPECT_EQ(vocab->token_to_id.at("-x"), -9);
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::vocab][INFO] Loaded vocabulary with 5 tokens "
                           "from " + path.string()));
}

TEST(CanaryVocab, MalformedFilesAreConfigErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string display;
  };
  const Case cases[] = {
      {"blank_then_no_space.txt", "<|endoftext|> 0\n\nnospace\n",
       "config error: Invalid vocab line 3: missing space separator"},
      {"bad_digit.txt", "<|endoftext|> 0\nx 7y\n",
       "config error: Invalid token ID on line 2: invalid digit found in string"},
      {"lone_sign.txt", "x +\n", "config error: Invalid token ID on line 1: invalid digit found in string"},
      {"too_large.txt", "x 9223372036854775808\n",
       "config error: Invalid token ID on line 1: number too large to fit in target type"},
      {"empty.txt", "", "config error: Vocabulary missing required <|endoftext|> token"},
      {"no_eot.txt", "x 1\n", "config error: Vocabulary missing required <|endoftext|> token"},
      {"latin1.txt", "<|endoftext|> 0\ncaf\xe9 1\n",
       "config error: Failed to read vocab file: cannot read {}: stream did not contain valid "
       "UTF-8"},
  };
  for (const auto& c : cases) {
    const auto path = write_vocab(c.name, c.content);
    auto vocab = CanaryVocab::load(path);
    ASSERT_FALSE(vocab) << c.name;
    // The expected text is a format string because the latin1 case has to name the path. The other
    // cases have no placeholder, and fmt ignores the unused argument.
    EXPECT_EQ(vocab.error().display(), fmt::format(fmt::runtime(c.display), path.string()))
        << c.name;
  }
  auto smallest = CanaryVocab::parse("<|endoftext|> -9223372036854775808\n", "inline");
  ASSERT_TRUE(smallest) << smallest.error().display();
  EXPECT_EQ(smallest->end_of_text_id, INT64_MIN);
  auto missing = CanaryVocab::load("/nonexistent/vocab.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "config error: Failed to read vocab file: cannot read /nonexistent/vocab.txt: No such "
            "file or directory (os error 2)");
}

TEST(CanaryPrompt, NinePiecesInOrder) {
  auto model = load_ok("cn_flash");
  const auto& ids = model.vocab().token_to_id;
  testing::LogCapture log;
  auto en = CanaryModel::build_prompt(ids, "en", "de", true, false);
  ASSERT_TRUE(en) << en.error().display();
  // The fourth and fifth ids are the source and target language, here 4 for en and 5 for de. The
  // sixth is 7 with punctuation and 8 without, the seventh 9 with itn and 10 without. The second
  // prompt below flips all four choices, so swapped arguments would show.
  EXPECT_EQ(*en, (std::vector<int64_t>{1, 2, 3, 4, 5, 7, 10, 11, 12}));
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::vocab][DEBUG] Built prompt (9 tokens): "
                           "[1, 2, 3, 4, 5, 7, 10, 11, 12]"));
  auto de = CanaryModel::build_prompt(ids, "de", "en", false, true);
  ASSERT_TRUE(de) << de.error().display();
  EXPECT_EQ(*de, (std::vector<int64_t>{1, 2, 3, 5, 4, 8, 9, 11, 12}));

  // The language goes between the marks as it is: an empty one is looked up as "<||>" and fails
  // like an unknown one, with no default in its place.
  for (const char* language : {"es", ""}) {
    auto missing = CanaryModel::build_prompt(ids, "en", language, true, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              std::string("config error: Prompt token not found in vocabulary: <|") + language +
                  "|>");
  }
  // Changes a copy, so the model's own vocabulary stays intact. The piece is found here, but its
  // negative id is refused.
  auto negative = ids;
  negative["<|nodiarize|>"] = -3;
  auto refused = CanaryModel::build_prompt(negative, "en", "en", true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Config);
}

TEST(Canary, LoadsTheVariantFromTheVocabularySize) {
  testing::LogCapture log;
  // The two fixtures sit on either side of the boundary: 9999 tokens make the model Flash, 10000
  // make it V2.
  auto flash = load_ok("cn_flash");
  EXPECT_EQ(flash.variant(), CanaryVariant::Flash);
  EXPECT_EQ(flash.vocab().token_count, 9999u);
  EXPECT_EQ(flash.encoder().path().filename(), "encoder-model.onnx");
  EXPECT_EQ(flash.decoder().path().filename(), "decoder-model.int8.onnx");
  const auto dir = fixture("cn_flash");
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary][INFO] Loading Canary preprocessor from " +
                           (dir / "nemo128.onnx").string() + "..."));
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary][INFO] Loading Canary decoder from " +
                           (dir / "decoder-model.int8.onnx").string() + "..."));
  // The line contains the load time, so only the parts before and after it are compared.
  bool loaded = false;
  for (const auto& line : log.lines())
    loaded |= line.starts_with("[vokrun::onnx::canary][INFO] Canary model loaded in ") &&
              line.ends_with(" (variant: Flash, vocab: 9999 tokens)");
  EXPECT_TRUE(loaded);

  auto v2 = load_ok("cn_v2");
  EXPECT_EQ(v2.variant(), CanaryVariant::V2);
  EXPECT_EQ(v2.vocab().token_count, 10000u);
  EXPECT_EQ(canary_variant_name(v2.variant()), "V2");
}

TEST(Canary, TranscribesWithThePromptItBuilds) {
  auto flash = load_ok("cn_flash");
  auto v2 = load_ok("cn_v2");
  struct Case {
    CanaryModel* model;
    const char* source;
    const char* target;
    bool loud;
    const char* text;
  };
  // The calls pass no options, so the texts also show the defaults: punctuation is on for both
  // variants, while itn is off for Flash and on for V2. The quiet case feeds 8000 zero samples.
  const Case cases[] = {
      {&flash, "en", "en", true, "en en pnc noitn loud,A"},
      {&flash, "de", "en", false, "de en pnc noitn quiet,A"},
      {&v2, "fr", "fr", true, "fr fr pnc itn loud,A"},
  };
  for (const auto& c : cases) {
    auto samples = c.loud ? tone(8000) : std::vector<float>(8000, 0.0f);
    auto result = c.model->transcribe(samples, c.source, c.target);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, c.text);
    EXPECT_FALSE(result->segments);
  }

  // Both switches differ from what V2 does by default, so the text proves that the options reach
  // the prompt.
  CanaryOptions options;
  options.source_language = options.target_language = "en";
  options.itn = false;
  options.punctuation = false;
  auto plain = v2.transcribe(tone(8000), options);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->text, "en en nopnc noitn loud,A");

  testing::LogCapture log;
  auto logged = flash.transcribe(tone(8000), "en", "en");
  ASSERT_TRUE(logged) << logged.error().display();
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary][DEBUG] Preprocessor input: waveforms shape "
                           "[1, 8000]"));
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary][DEBUG] Prompt tokens (9): "
                           "[1, 2, 3, 4, 4, 7, 10, 11, 12]"));
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::decoder][DEBUG] Decoder cache dimensions: "
                           "num_layers=2, hidden_dim=4"));
  // The 9 prompt ids and 1015 steps make 1024 together, since the prompt counts towards the length
  // limit.
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::decoder][DEBUG] Starting autoregressive decode "
                           "with 9 prompt tokens, max_steps=1015"));
  // Steps count from 0: "en", "en", "pnc" and "noitn" take steps 0 to 3, so "loud", id 28, comes
  // at step 4.
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::decoder][DEBUG] Step 4: predicted token ID 28"));
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary::decoder][DEBUG] Decode stopped at step 8"));
  EXPECT_TRUE(has_line_starting(log, "[vokrun::onnx::canary][DEBUG] Encoder output: embeddings "
                                     "shape [1, 1, 4], mask shape [1, 1] ("));
  // The transcript is logged at trace only.
  EXPECT_TRUE(log.contains("[vokrun::onnx::canary][TRACE] Transcription text: \"en en pnc noitn loud,A\""));
  // "loud" comes from the recognised text, so finding it in a line of another level would mean
  // that what the user said reached the ordinary log.
  for (const auto& line : log.lines()) {
    if (line.find("[TRACE]") == std::string::npos) {
      EXPECT_EQ(line.find("loud"), std::string::npos) << line;
    }
  }
}

TEST(Canary, DecodeStopsOnRepeatsAndAtTheStepLimit) {
  auto repeat = load_ok("cn_repeat");
  {
    testing::LogCapture log;
    auto result = repeat.transcribe(tone(8000), "en", "en");
    ASSERT_TRUE(result) << result.error().display();
    // Eight words remain although the warning speaks of nine: the ninth repeat triggers the stop
    // and is not kept.
    EXPECT_EQ(result->text, "loud loud loud loud loud loud loud loud");
    EXPECT_TRUE(log.contains("[vokrun::decode::greedy][WARN] Greedy decode: token 28 repeated 9 "
                             "consecutive times, stopping"));
  }

  auto cycle = load_ok("cn_cycle");
  // Encoded audio and prompt are made once and reused by the decodes below, which differ only in
  // limit, prompt or vocabulary.
  auto encoded = cycle.encode(tone(8000));
  ASSERT_TRUE(encoded) << encoded.error().display();
  auto prompt = CanaryModel::build_prompt(cycle.vocab().token_to_id, "en", "en", true, false);
  ASSERT_TRUE(prompt);
  {
    testing::LogCapture log;
    // Of the 12 ids the prompt takes 9, which leaves three for the text: "quiet loud quiet".
    auto cut = CanaryModel::decode(cycle.decoder(), *encoded, *prompt, cycle.vocab(), 12);
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_EQ(*cut, "quiet loud quiet");
    EXPECT_TRUE(log.contains("[vokrun::onnx::canary::decoder][WARN] Decode reached the limit of "
                             "12 tokens before the end of the text"));
  }
  // The limit counts the prompt: 64 ids in all.
  auto full = CanaryModel::decode_tokens(cycle.decoder(), *encoded, *prompt, cycle.vocab(), 64);
  ASSERT_TRUE(full) << full.error().display();
  // decode_tokens returns the prompt in front of what it generated, here 9 ids and then 55 new
  // ones.
  EXPECT_EQ(full->size(), 64u);
  EXPECT_EQ(std::vector<int64_t>(full->begin(), full->begin() + 9), *prompt);
  // A limit of 5 is already below the prompt's 9 ids. That counts as success with an empty text,
  // not as an error.
  auto none = CanaryModel::decode(cycle.decoder(), *encoded, *prompt, cycle.vocab(), 5);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, "");

  auto empty = CanaryModel::decode(cycle.decoder(), *encoded, {}, cycle.vocab(), kCanaryMaxLen);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "inference error: Token list is empty");
  // A copy with an end id of -1, which is refused as a configuration error; the model's own
  // vocabulary keeps its valid id.
  CanaryVocab endless = cycle.vocab();
  endless.end_of_text_id = -1;
  auto refused = CanaryModel::decode(cycle.decoder(), *encoded, *prompt, endless, kCanaryMaxLen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Config);
}

TEST(Canary, TextAssemblyDropsSpecialPiecesAndDecodesBytePieces) {
  CanaryVocab vocab;
  vocab.id_to_token = {{1, kMark + "Hello"}, {2, ","},      {3, kMark + "world"}, {4, "<|en|>"},
                       {5, "<0x0A>"},        {6, "<"},      {7, "<|"},            {8, kMark},
                       {9, "<0xC3>"},        {10, "<0xA9>"}};
  // Pieces 4 and 7 begin with "<|" and are dropped, and 99 is not in the vocabulary and is
  // skipped. Piece 5 becomes a newline, while the lone "<" of piece 6 is ordinary text. The spaces
  // made from the marks at the start and the end are trimmed.
  const std::vector<int64_t> ids{4, 1, 2, 3, 99, 7, 5, 6, 8};
  EXPECT_EQ(CanaryModel::assemble_text(ids, vocab), "Hello, world\n<");
  // The bytes of one character across two pieces, even with a prompt piece between them.
  const std::vector<int64_t> split{1, 9, 4, 10, 9};
  EXPECT_EQ(CanaryModel::assemble_text(split, vocab), "Hello\xC3\xA9\xEF\xBF\xBD");
}

TEST(Canary, MalformedModelsAreRefusedAndModelsStayUsable) {
  struct Case {
    const char* folder;
    bool at_load;
    std::string display;  // a prefix of the display text
  };
  // The first two folders fail in load. The others load and only fail when a transcription meets
  // the missing or misshapen input or output.
  const Case cases[] = {
      {"cn_absent", true, "model not found: " + fixture("cn_absent").string()},
      {"cn_no_nemo", true,
       "inference error: File at `" + (fixture("cn_no_nemo") / "nemo128.onnx").string() +
           "` does not exist"},
      {"cn_no_features", false, "inference error: Missing features output"},
      {"cn_no_mask", false, "inference error: Missing encoder_mask output"},
      {"cn_no_mems", false, "inference error: Decoder model missing 'decoder_mems' input"},
      {"cn_mems_3d", false, "inference error: Expected 4D decoder_mems, got 3D"},
      {"cn_dynamic_mems", false,
       "inference error: decoder_mems has dynamic num_layers (-1) or hidden_dim (1024); expected "
       "fixed"},
      {"cn_no_hidden_out", false, "inference error: Missing decoder_hidden_states output"},
      {"cn_int_logits", false, "inference error: Failed to extract logits: "},
      {"cn_flat_logits", false, "inference error: Unexpected logits shape [1, 4]"},
  };
  for (const auto& c : cases) {
    auto model = CanaryModel::load(fixture(c.folder));
    // Holds the error of whichever stage failed, so one check covers both; the comparison with
    // at_load then makes sure it was the expected stage.
    std::optional<EngineError> error;
    if (!model) {
      error = model.error();
    } else {
      auto result = model->transcribe(tone(8000), "en", "en");
      if (!result) error = result.error();
    }
    ASSERT_TRUE(error) << c.folder;
    EXPECT_EQ(!model, c.at_load) << c.folder;
    EXPECT_TRUE(error->display().starts_with(c.display)) << c.folder << ": " << error->display();
  }

  // A refused language must leave the model usable: the same object transcribes right after the
  // error.
  auto model = load_ok("cn_flash");
  auto unknown = model.transcribe(tone(8000), "es", "es");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "config error: Prompt token not found in vocabulary: <|es|>");
  EXPECT_TRUE(model.transcribe(tone(8000), "en", "en"));
}

}  // namespace
}  // namespace murvelle::engines::onnx
