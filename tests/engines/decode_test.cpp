// CTC collapse, the greedy step, byte pieces, SentencePiece text and lossy UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engines/decode/ctc.hpp"
#include "engines/decode/greedy.hpp"
#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "lib/log_capture.hpp"

namespace murvelle::engines {
namespace {

// Runs the decoding helpers on small hand-built inputs, with no model. Score tables go through the
// CTC decoder by way of a CtcScores view and, one row at a time, through the greedy step, while
// token pieces go through byte decoding to text. GreedyState carries the repeat count between
// steps, so the order of calls matters there. Bytes that are not valid UTF-8 come out as U+FFFD in
// all the text helpers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Scores of one item whose frame t peaks at best[t] (vocabulary of 4, blank 3).
std::vector<float> peaks(const std::vector<size_t>& best) {
  // Frame t owns s[t * 4] to s[t * 4 + 3], so best = {3, 2} sets s[3] and s[6].
  std::vector<float> s(best.size() * 4, 0.0f);
  for (size_t t = 0; t < best.size(); ++t) s[t * 4 + best[t]] = 1.0f;
  return s;
}

// A run of equal best tokens gives one id, stamped with the run's first frame, and blanks give
// none. In {0, 0, B, 0} the blank splits the zeros into two runs, hence ids {0, 0} at frames {0,
// 3}.
TEST(Ctc, CollapseTable) {
  struct Case {
    std::vector<size_t> best;
    std::vector<int64_t> ids;
    std::vector<uint32_t> frames;
  };
  const size_t B = 3;
  const Case cases[] = {
      {{}, {}, {}},
      {{B, B, B}, {}, {}},
      {{0, 0, B, 0}, {0, 0}, {0, 3}},
      {{0, 0, 0}, {0}, {0}},
      {{0, 1, 0}, {0, 1, 0}, {0, 1, 2}},
      {{B, 2, 2, B, B, 1}, {2, 1}, {1, 5}},
  };
  for (const auto& c : cases) {
    auto scores = peaks(c.best);
    auto view = CtcScores::contiguous(scores, 1, c.best.size(), 4);
    ASSERT_TRUE(view);
    const size_t len[] = {c.best.size()};
    auto r = ctc_greedy_decode(*view, len, B);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].token_ids, c.ids);
    EXPECT_EQ((*r)[0].frame_indices, c.frames);
  }
}

TEST(Ctc, TiesNaNLengthsAndStrides) {
  // Frame 0: tie between 1 and 2 -> 1. Frame 1: NaN first -> largest finite (2).
  std::vector<float> s = {0, 5, 5, 0, kNaN, 1, 3, 2, -kInf, -kInf, -kInf, -kInf};
  // Frame 2 holds nothing but -inf and still yields a token, the lowest index 0.
  auto view = *CtcScores::contiguous(s, 1, 3, 4);
  const size_t len3[] = {3};
  auto r = ctc_greedy_decode(view, len3, 99);  // blank outside the vocabulary never matches
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].token_ids, (std::vector<int64_t>{1, 2, 0}));
  // A length shorter than the frames ignores the rest; a longer one is refused.
  const size_t len1[] = {1}, len4[] = {4};
  EXPECT_EQ((*ctc_greedy_decode(view, len1, 99))[0].token_ids, (std::vector<int64_t>{1}));
  EXPECT_FALSE(ctc_greedy_decode(view, len4, 99));
  EXPECT_FALSE(ctc_greedy_decode(view, {}, 99)) << "fewer lengths than items";
  EXPECT_FALSE(CtcScores::contiguous(s, 1, 4, 4)) << "scores shorter than the shape";

  // Vocabulary-major storage read through strides: [T=2][V=3] kept as [V][T].
  std::vector<float> vt = {0, 9, 7, 0, 0, 0};  // v0: (0, 9), v1: (7, 0), v2: (0, 0)
  // The last three numbers are the item, frame and token strides, so score (t, v) is vt[t + 2 *
  // v]. Frame 0 reads 0, 7, 0 and picks 1; frame 1 reads 9, 0, 0 and picks 0.
  CtcScores strided{vt.data(), 1, 2, 3, 6, 1, 2};
  const size_t len2[] = {2};
  EXPECT_EQ((*ctc_greedy_decode(strided, len2, 5))[0].token_ids, (std::vector<int64_t>{1, 0}));
}

TEST(GreedyStep, ArgMaxEndAndRepeats) {
  auto state = GreedyState::start(2);
  const float tie[] = {0.1f, 0.7f, 0.7f, -1.0f};
  EXPECT_EQ(greedy_decode_step(state, tie).token, 1u);
  const float nan_first[] = {kNaN, 0.5f};
  EXPECT_EQ(greedy_decode_step(state, nan_first).token, 1u);
  const float none[] = {-kInf, -kInf};
  auto s0 = GreedyState::start(9);
  EXPECT_EQ(greedy_decode_step(s0, none).token, 0u);
  EXPECT_EQ(greedy_decode_step(s0, {}).token, 0u);

  auto eos_first = GreedyState::start(2);
  const float eos[] = {0, 0, 1};
  auto e = greedy_decode_step(eos_first, eos);
  EXPECT_FALSE(e.keep_going);
  EXPECT_EQ(e.token, 2u);

  // The capture has to exist before the step that logs the warning.
  murvelle::testing::LogCapture log;
  auto rep = GreedyState::start(2);
  const float five[] = {0, 0, 0, 0, 0, 1};
  // Eight equal tokens in a row are still allowed; the ninth stops the decode.
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(greedy_decode_step(rep, five).keep_going) << i;
  EXPECT_FALSE(greedy_decode_step(rep, five).keep_going);
  EXPECT_TRUE(log.contains(
      "[vokrun::decode::greedy][WARN] Greedy decode: token 5 repeated 9 consecutive times, "
      "stopping"));
  // The end token ends a decode even right after a run of repeats.
  auto rep_eos = GreedyState::start(2);
  // Stops at eight because a ninth 5 would end the decode by itself and hide the end token's
  // effect.
  for (int i = 0; i < 8; ++i) greedy_decode_step(rep_eos, five);
  EXPECT_FALSE(greedy_decode_step(rep_eos, eos).keep_going);

  auto counts = GreedyState::start(9);
  const float a[] = {1, 0}, b[] = {0, 1};
  std::vector<uint64_t> seen;
  // The tokens are 0, 0, 1, 0. The first one counts as 1, so a fresh state does not pass for an
  // earlier token 0.
  for (const float* l : {a, a, b, a}) {
    greedy_decode_step(counts, std::span<const float>(l, 2));
    seen.push_back(counts.repeat_count);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 1, 1}));
}

// A byte piece has exactly six characters, with a lower-case x and hex digits of either case. A
// plus sign may stand in the first digit's place, but a minus sign may not.
TEST(BytePiece, Recognition) {
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"<0x41>", 0x41}, {"<0x0A>", 0x0A}, {"<0xff>", 0xFF}, {"<0x+7>", 0x07},
      {"<0X41>", std::nullopt}, {"<0x4G>", std::nullopt}, {"<0x41", std::nullopt},
      {"<0x4>", std::nullopt}, {"<0x411>", std::nullopt}, {"<0x-1>", std::nullopt},
  };
  for (const auto& [piece, byte] : cases) EXPECT_EQ(parse_byte_piece(piece), byte) << piece;
}

// Neighbouring byte pieces are joined before UTF-8 decoding, so C3 and A9 in separate pieces make
// one character. Any other piece, even an empty one, ends the run and passes through unchanged.
// Each entry in sources is the index of the first piece behind that text.
TEST(BytePiece, RunsDecodeToText) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> texts;
    std::vector<size_t> sources;
  };
  const Case cases[] = {
      {{"a", "<0x41>", "b"}, {"a", "A", "b"}, {0, 1, 2}},
      {{"<0xC3>", "<0xA9>", " x"}, {"\xC3\xA9", " x"}, {0, 2}},
      {{"x", "<0xE2>", "<0x82>", "<0xAC>"}, {"x", "\xE2\x82\xAC"}, {0, 1}},
      {{"<0xC3>"}, {kBad}, {0}},
      {{"<0xC3>", " y"}, {kBad, " y"}, {0, 1}},
      {{"<0xC3>", "<0x41>"}, {kBad + "A"}, {0}},
      {{"<0xFF>", "<0xC3>", "<0xA9>"}, {kBad + "\xC3\xA9"}, {0}},
      {{"<0xA9>", "<0xC3>"}, {kBad + kBad}, {0}},
      {{"<0X41>", "<0x4G>", "<0x41"}, {"<0X41>", "<0x4G>", "<0x41"}, {0, 1, 2}},
      {{"", "<0x0A>", ""}, {"", "\n", ""}, {0, 1, 2}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_byte_pieces(c.pieces);
    EXPECT_EQ(decoded.texts, c.texts) << fmt::format("{}", fmt::join(c.pieces, "|"));
    EXPECT_EQ(decoded.sources, c.sources) << fmt::format("{}", fmt::join(c.pieces, "|"));
  }
}

TEST(SentencePiece, TextFromIds) {
  const std::vector<std::string> vocab = {
      "<|endoftext|>", "<unk>", "<pad>", " ", " Hello", " world", "<0xC3>", "<0xA9>", "<0x0A>",
      " don", " 't", "<s>", "\xE2\x96\x81keep", "<0X41>", "!"};
  struct Case {
    std::vector<uint64_t> ids;
    std::string text;
  };
  // Ids 0, 1 and 2 and the out-of-range 999 add no text, and whitespace at the ends is trimmed.
  // Ids {9, 10} also lose the space before the apostrophe.
  const Case cases[] = {
      {{4, 5, 14}, "Hello world!"},
      {{0, 1, 2, 3, 999, 4}, "Hello"},
      {{4, 6, 7}, "Hello\xC3\xA9"},
      {{6}, "\xEF\xBF\xBD"},
      {{4, 8, 5}, "Hello\n world"},
      {{9, 10}, "don't"},
      {{11, 12}, "<s>\xE2\x96\x81keep"},
      {{13}, "<0X41>"},
      {{3, 3, 8}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sentencepiece_to_text(vocab, c.ids), c.text);
}

// A cut-off but so far valid prefix such as E2 82 is replaced once, as a unit. F0 must be followed
// by 90 to BF and ED by 80 to 9F, so F0 80 80 and ED A0 80 fail at the second byte and each byte
// is replaced separately.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // truncated 3-byte: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong lead: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

}  // namespace
}  // namespace murvelle::engines
