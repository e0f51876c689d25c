// Greedy transducer search over scripted decoder-joint networks, and the timed transcript.
#include <gtest/gtest.h>

#include "engines/decode/transducer.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"

namespace murvelle::engines {
namespace {

using onnx::Session;
using onnx::TensorView;
using testing::fixture;

// Throws instead of asserting because gtest's ASSERT macros need a function returning void. gtest
// reports the exception as a failure of the running test, with the loader's error text in it.
Session open(const std::string& name) {
  auto s = onnx::create_onnx_session(fixture(name));
  if (!s) throw std::runtime_error(s.error().display());
  return std::move(*s);
}

// The values lie row by row in one flat vector: t frames of d values, so frame i starts at data[i
// * d]. The product t * d has to match data.size(), and nothing here checks that.
struct Frames {
  std::vector<float> data;
  int64_t t, d;
  TensorView<float> view() const { return {data, {t, d}}; }
};

// Echo network: the scores of a step are the current frame's values.
Frames echo_frames(const std::vector<std::vector<float>>& rows, size_t d) {
  // The caller passes d because an empty row list could not supply it. Every row has to hold
  // exactly d values, otherwise the shape no longer matches the flat data.
  Frames f{{}, static_cast<int64_t>(rows.size()), static_cast<int64_t>(d)};
  for (const auto& r : rows) f.data.insert(f.data.end(), r.begin(), r.end());
  return f;
}

// With vocabulary 6 and blank 5, frame 0 asks for two emissions from index 0 and gives tokens 0
// and 1. Frame 1 asks for none, and frame 2 asks for three from index 2 and gives 2, 3 and 4. The
// blank on frame 1 must leave both the state and the last token alone, or frame 2 could not
// continue at 2.
TEST(TransducerSearch, StatesAndLastTokenCarryAcrossEmissionsOnly) {
  // Frame = [index of its first emission, emissions wanted]; the network emits the successor
  // of the fed token while its state counter (kept on emissions only) says so.
  auto joint = open("joint_script.onnx");
  Frames f{{0, 2, 2, 0, 2, 3, 5, 0}, 4, 2};
  auto r = transducer_greedy_decode(joint, f.view(), 4, 6, 5);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->ids, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r->frames, (std::vector<size_t>{0, 0, 2, 2, 2}));
}

// The echo network ignores what was emitted, so a frame whose best score is not blank wins again
// on each step until the limit of ten symbols per frame ends it. That is why the expected lists
// hold ten equal ids, all at frame 0. Blank is index 0 here.
TEST(TransducerSearch, ScoreRulesAndSymbolLimit) {
  auto joint = open("joint_echo.onnx");
  struct Case {
    const char* what;
    Frames frames;
    size_t vocab_size;
    std::vector<int32_t> ids;
    std::vector<size_t> at;
  };
  const std::vector<float> blank = {1, 0, 0, 0}, two = {0, 0, 1, 0};
  // In the third row a vocabulary of 2 cuts {0, 1, 5, 5} down to {0, 1}, so index 1 wins despite
  // the larger scores behind it. The fourth row has three scores for a vocabulary of 10, and the
  // search must stop at the third. The last row has three frames of width zero.
  const Case cases[] = {
      {"all blank", echo_frames({blank, blank}, 4), 4, {}, {}},
      {"tie goes to the higher index", echo_frames({{0, 1, 1, 0}, blank}, 4), 4,
       std::vector<int32_t>(10, 2), std::vector<size_t>(10, 0)},
      {"scores beyond the vocabulary are ignored", echo_frames({{0, 1, 5, 5}, blank}, 4), 2,
       std::vector<int32_t>(10, 1), std::vector<size_t>(10, 0)},
      {"fewer scores than the vocabulary", echo_frames({{0, 0, 1}, {1, 0, 0}}, 3), 10,
       std::vector<int32_t>(10, 2), std::vector<size_t>(10, 0)},
      {"no scores at all count as blank", Frames{{}, 3, 0}, 4, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = transducer_greedy_decode(joint, c.frames.view(), c.frames.t, c.vocab_size, 0);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(r->ids, c.ids) << c.what;
    EXPECT_EQ(r->frames, c.at) << c.what;
  }

  // Eleven and more non-blank results from frame 5: ten there, then the search moves on.
  auto f = echo_frames({blank, blank, blank, blank, blank, two, two, blank}, 4);
  auto r = transducer_greedy_decode(joint, f.view(), 8, 4, 0);
  ASSERT_TRUE(r);
  // Fatal on purpose, since the next two checks index the frame list. Entries 0 to 9 belong to
  // frame 5 and 10 to 19 to frame 6, so indexes 9 and 10 sit on either side of the switch.
  ASSERT_EQ(r->ids.size(), 20u);
  EXPECT_EQ(r->frames[9], 5u);
  EXPECT_EQ(r->frames[10], 6u);
}

TEST(TransducerSearch, LengthsOutsideTheFramesAreClamped) {
  auto joint = open("joint_echo.onnx");
  // Only frame 0 emits, ten times, and frame 1 is blank. Length 1000 becomes 2 and gives ten ids,
  // -1 becomes 0 and gives none, and 1 covers just the emitting frame and gives ten again.
  auto f = echo_frames({{0, 1}, {1, 0}}, 2);
  // Has to exist before the decode call, because the warning is written during it.
  murvelle::testing::LogCapture log;
  auto over = transducer_greedy_decode(joint, f.view(), 1000, 2, 0);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->ids.size(), 10u);
  EXPECT_TRUE(log.contains(
      "[vokrun::onnx::parakeet][WARN] Encoded length 1000 outside the 2 encoder frames; "
      "clamped"));
  auto negative = transducer_greedy_decode(joint, f.view(), -1, 2, 0);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->ids.empty());
  auto one = transducer_greedy_decode(joint, f.view(), 1, 2, 0);
  EXPECT_EQ(one->ids.size(), 10u);
}

// A bad network must come back as an error value, not as an exception or a crash. The huge state
// asks for 2^40 elements, so its shape has to be refused rather than allocated.
TEST(TransducerSearch, MalformedNetworksAreErrors) {
  auto f = echo_frames({{0, 1}}, 2);
  struct Case {
    const char* model;
    std::string display;  // prefix
  };
  const Case cases[] = {
      {"joint_no_state1_in.onnx", "inference error: Missing input: input_states_1"},
      {"joint_no_state2_out.onnx", "inference error: Missing output: output_states_2"},
      {"joint_flat_state.onnx", "inference error: incompatible shapes"},
      {"joint_huge_state.onnx", "inference error: Tensor shape [1048576, 1, 1048576] is too large"},
  };
  for (const auto& c : cases) {
    auto joint = open(c.model);
    auto r = transducer_greedy_decode(joint, f.view(), 1, 2, 0);
    ASSERT_FALSE(r) << c.model;
    // Compares only the leading part, so a message may carry further detail after the expected
    // text.
    EXPECT_EQ(r.error().display().substr(0, c.display.size()), c.display) << c.model;
  }
  auto joint = open("joint_echo.onnx");
  // The same two floats with a one-dimensional shape. The search needs frames by values and must
  // refuse this view instead of guessing the missing dimension.
  TensorView<float> flat{f.data, {2}};
  EXPECT_FALSE(transducer_greedy_decode(joint, flat, 1, 2, 0));
}

// One whitespace character at the very start is dropped. Any other is dropped too unless a word
// character follows, in which case it becomes a plain space. So in "a  b" the first space goes and
// the second stays, while "  x" loses its first space to the start rule and keeps the other. The
// accented row shows that letters outside ASCII count as word characters.
TEST(Utterance, SpacingRule) {
  const std::pair<std::string, std::string> cases[] = {
      {" Hello, world.", "Hello, world."},
      {" Hello , world", "Hello, world"},
      {"a  b", "a b"},
      {"a\tb", "a b"},
      {" x ", "x"},
      {"  x", " x"},
      {"caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},
      {"x \xE2\x80\x83y", "x y"},  // an em space before a word character becomes " "
      {"", ""},
  };
  for (const auto& [joined, text] : cases) EXPECT_EQ(clean_token_spacing(joined), text) << joined;
}

// The tokens keep their leading spaces, unlike the text, because word grouping uses that space to
// find where a word begins.
TEST(Utterance, TextTimestampsWordsAndSegments) {
  const std::vector<std::string> vocab = {" Hello", ",", " world", ".", "<blk>", " ", " again",
                                          "!"};
  const int32_t ids[] = {0, 1, 2, 3};
  const size_t frames[] = {12, 13, 15, 20};
  auto u = assemble_utterance(ids, frames, vocab);
  EXPECT_EQ(u.text, "Hello, world.");
  EXPECT_EQ(u.tokens, (std::vector<std::string>{" Hello", ",", " world", "."}));
  EXPECT_FLOAT_EQ(u.timestamps[0], 12 * 0.08f);
  // Exact equality, so the time must come from a single float multiplication. Adding up frame by
  // frame would drift.
  EXPECT_EQ(u.timestamps[0], static_cast<float>(12) * FRAME_SECONDS);

  auto timed = build_timed_tokens(u.tokens, u.timestamps);
  ASSERT_EQ(timed.size(), 4u);
  // Every other token ends where the next one starts. The last has no successor, so it gets a
  // fixed length.
  EXPECT_EQ(timed[3].end, timed[3].start + LAST_TOKEN_SECONDS);
  auto words = group_words(timed);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].text, "Hello,");
  EXPECT_EQ(words[0].start, timed[0].start);
  // The comma has no leading space and joins "Hello", so the word lasts until " world" starts:
  // from 12 * 0.08 = 0.96 to 15 * 0.08 = 1.2 seconds.
  EXPECT_EQ(words[0].end, timed[2].start);
  EXPECT_EQ(words[1].text, "world.");
  EXPECT_EQ(words[1].end, timed[3].start + 0.05f);
  auto segments = group_segments(words);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "Hello, world.");

  // " ," starts a word of its own; a whitespace-only token is neither word nor word start;
  // a sentence end inside a word closes the segment.
  const std::vector<std::string> tokens = {" Hello", " ,", " world", " ", " e.g.", " again",
                                           "!"};
  const std::vector<float> times = {0.0f, 0.08f, 0.16f, 0.24f, 0.32f, 0.40f, 0.48f};
  auto w2 = group_words(build_timed_tokens(tokens, times));
  std::vector<std::string> texts;
  for (const auto& w : w2) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello", ",", "world", "e.g.", "again!"}));
  auto s2 = group_segments(w2);
  ASSERT_EQ(s2.size(), 2u);
  // Words are joined with one space each, so the comma that became its own word keeps a space
  // before it, which the spacing rule for the whole text would have removed.
  EXPECT_EQ(s2[0].text, "Hello , world e.g.");
  EXPECT_EQ(s2[1].text, "again!");
  EXPECT_EQ(s2[1].start, 0.40f);
  EXPECT_FLOAT_EQ(s2[1].end, 0.48f + 0.05f);

  // A character spelled in byte pieces is one token, timed at its first byte.
  const std::vector<std::string> bytes_vocab = {" caf", "<0xC3>", "<0xA9>", " ok"};
  const int32_t byte_ids[] = {0, 1, 2, 3};
  const size_t byte_frames[] = {1, 2, 3, 5};
  // Ids 1 and 2 are the two UTF-8 bytes of one character, at frames 2 and 3. They merge into one
  // token at frame 2, so four ids give three tokens and three timestamps.
  auto b = assemble_utterance(byte_ids, byte_frames, bytes_vocab);
  EXPECT_EQ(b.text, "caf\xC3\xA9 ok");
  EXPECT_EQ(b.tokens, (std::vector<std::string>{" caf", "\xC3\xA9", " ok"}));
  EXPECT_EQ(b.timestamps, (std::vector<float>{1 * FRAME_SECONDS, 2 * FRAME_SECONDS,
                                              5 * FRAME_SECONDS}));
  auto bw = group_words(build_timed_tokens(b.tokens, b.timestamps));
  ASSERT_EQ(bw.size(), 2u);
  EXPECT_EQ(bw[0].text, "caf\xC3\xA9");
  EXPECT_EQ(bw[0].end, 5 * FRAME_SECONDS);
  EXPECT_TRUE(group_segments({}).empty());
  // Seven tokens without any times give an empty list rather than a read past the end of the
  // times.
  EXPECT_EQ(build_timed_tokens(tokens, {}).size(), 0u);
}

}  // namespace
}  // namespace murvelle::engines
