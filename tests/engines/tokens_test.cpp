// Token lists and vocabularies: line rules, blank, base64 texts, malformed files.
#include <gtest/gtest.h>

#include <fstream>

#include "engines/decode/tokens.hpp"
#include "lib/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::engines {
namespace {

namespace fs = std::filesystem;

fs::path write_file(const std::string& name, const std::string& content) {
  // Shared by all tests in the process and created on first use, so a repeated name overwrites the
  // earlier file.
  static const murvelle::testing::TempDir dir{"engine_tokens"};  // this process's own
  auto path = dir / name;
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // path is returned. Binary mode keeps the \r\n exactly as written.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(TokenFile, LineRules) {
  auto path = write_file("tokens.txt",
                         "a b 7\n\xE2\x96\x81the\t12\r\nhello\nx y\nz -3\n\n  w   5  \nold 9\nnew 9\n"
                         "big 99999999999999999999\n");
  murvelle::testing::LogCapture log;
  auto map = read_token_file(path);
  ASSERT_TRUE(map) << map.error().display();
  // The id is what follows the last blank or tab. "hello" has no id, "x y" has no number and the
  // big id does not fit, so all three lines are skipped. For "w" the outer blanks go, one blank
  // separates and two stay in the text. The later line for id 9 wins.
  EXPECT_EQ(*map, (TokenMap{{7, "a b"}, {12, "\xE2\x96\x81the"}, {-3, "z"}, {5, "w  "},
                            {9, "new"}}));
  // Counts the entries in the map, not the accepted lines: six lines pass, but two share an id.
  EXPECT_TRUE(log.contains("[vokrun::decode::tokens][INFO] Loaded 5 tokens from " + path.string()));
  fs::remove(path);
}

TEST(TokenFile, ReadFailuresAreIo) {
  auto missing = read_token_file("/nonexistent/tokens.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "cannot read /nonexistent/tokens.txt: No such file or directory (os error 2)");
  // 0xC3 must be followed by a continuation byte, and 0x28 is not one. The valid first line does
  // not save the file.
  auto path = write_file("bad_utf8.txt", "ok 1\n\xC3\x28 2\n");
  auto bad = read_token_file(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::Io);
  fs::remove(path);
}

TEST(Base64Tokens, OnlyCanonicalBase64OfUtf8IsDecoded) {
  TokenMap map{{1, "aGVsbG8="}, {2, "<unk>"}, {3, "5L2g5aW9"}, {4, "/w=="}, {5, "aGVsbG9="},
               {6, "aGVsbG8"}, {7, ""}};
  // Works in place; an entry that does not qualify keeps its text.
  decode_base64_tokens(map);
  EXPECT_EQ(map[1], "hello");
  EXPECT_EQ(map[2], "<unk>");
  EXPECT_EQ(map[3], "\xE4\xBD\xA0\xE5\xA5\xBD");
  EXPECT_EQ(map[4], "/w==") << "0xFF is not UTF-8";
  EXPECT_EQ(map[5], "aGVsbG9=") << "non-zero padding bits are not canonical";
  EXPECT_EQ(map[6], "aGVsbG8") << "missing padding";
  EXPECT_EQ(map[7], "");
}

TEST(Vocabulary, DenseTableBlankAndLineRules) {
  // The letter a is written as \x61 because a plain a after \x81 would be read as another hex
  // digit.
  auto path = write_file("vocab.txt",
                         "<blk> 1024\n\xE2\x96\x81\x61 3\nb 1\na 5 extra\n 6\nc\t7\nd -1\ne +8\n"
                         "f 18446744073709551616\n");
  murvelle::testing::LogCapture log;
  auto v = read_vocabulary(path);
  ASSERT_TRUE(v) << v.error().display();
  // The size is the largest id plus one, and ids without a line hold empty strings. Negative ids
  // and 2^64, which does not fit, are skipped without an error.
  ASSERT_EQ(v->tokens.size(), 1025u);
  EXPECT_EQ(v->tokens[3], " a");
  EXPECT_EQ(v->tokens[1], "b");
  // Text after the id is ignored.
  EXPECT_EQ(v->tokens[5], "a");
  EXPECT_EQ(v->tokens[6], "");
  EXPECT_EQ(v->tokens[7], "") << "a tab is no separator";
  EXPECT_EQ(v->tokens[8], "e");
  EXPECT_EQ(v->tokens[1024], "<blk>");
  EXPECT_EQ(v->blank_id, 1024);
  EXPECT_TRUE(log.contains("[vokrun::decode::tokens][INFO] Loaded 1025 vocab tokens from " +
                           path.string()));
  fs::remove(path);

  auto empty_path = write_file("empty_vocab.txt", "");
  auto empty = read_vocabulary(empty_path);
  ASSERT_TRUE(empty);
  // Even an empty file gives a table with one empty entry, but no blank id.
  EXPECT_EQ(empty->tokens, std::vector<std::string>{""});
  EXPECT_EQ(empty->blank_id, std::nullopt);
  fs::remove(empty_path);
}

TEST(Vocabulary, HugeIdIsAnErrorNotAnAllocation) {
  // 2^64 - 1 still parses, unlike 2^64, but adding one for the table size would wrap to 0.
  auto path = write_file("huge_vocab.txt", "a 1\nx 18446744073709551615\n");
  auto v = read_vocabulary(path);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), EngineError::Kind::Io);
  EXPECT_NE(v.error().display().find("18446744073709551615"), std::string::npos);
  fs::remove(path);
}

// The table is sized by the largest id, so a short file may not ask for millions of entries.
TEST(Vocabulary, IdsPastTheBoundAreRefusedBeforeTheTableIsBuilt) {
  struct Case {
    const char* text;
    std::optional<size_t> table;  // the table's size when the file is taken
  };
  // The limit is 2^20 entries: id 1048575 fills the table exactly, and 1048576 is the first one
  // refused.
  const Case cases[] = {
      {"a 16777215\n", std::nullopt},
      {"a 16777215", std::nullopt},
      {"<blk> 0\nb 1048576\n", std::nullopt},
      {"a 1048575\n", size_t{1048576}},
      {"<blk> 8192\n", size_t{8193}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = write_file("bound_vocab.txt", c.text);
    auto v = read_vocabulary(path);
    if (c.table) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->tokens.size(), *c.table);
    } else {
      ASSERT_FALSE(v) << v->tokens.size();
      EXPECT_EQ(v.error().kind(), EngineError::Kind::Io);
      // Without a newline, find returns npos and substr keeps the whole id, so both spellings of
      // the first case work.
      const std::string id = std::string(c.text).substr(std::string(c.text).rfind(' ') + 1);
      EXPECT_EQ(v.error().display(), "invalid vocabulary id " + id.substr(0, id.find('\n')) + " in " +
                                         path.string() + ": the limit is 1048576");
    }
    fs::remove(path);
  }
}

TEST(VocabularyText, CollectAndJoin) {
  Vocabulary v;
  v.tokens = {"", "", "<unk>", "\xE2\x96\x81" "don", "", "", "", "", "", ""};
  // Only id 3 survives: 99999 lies past the table, 2 is the unknown token and -1 is negative.
  const int64_t ids[] = {3, 99999, 2, -1};
  auto pieces = collect_vocabulary_pieces(ids, v);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], v.tokens[3]);

  std::vector<std::string_view> words = {"\xE2\x96\x81" "don", "\xE2\x96\x81'" "t"};
  EXPECT_EQ(join_vocabulary_pieces(words), "don't");
  std::vector<std::string_view> spaces = {" ", "\xE2\x96\x81"};
  EXPECT_EQ(join_vocabulary_pieces(spaces), "");
  // The first two byte pieces form one character and 0x0A becomes a newline. The last 0xC3 has no
  // partner and turns into U+FFFD.
  std::vector<std::string_view> bytes = {" caf", "<0xC3>", "<0xA9>", "<0x0A>", "<0xC3>"};
  EXPECT_EQ(join_vocabulary_pieces(bytes), "caf\xC3\xA9\n\xEF\xBF\xBD");
}

}  // namespace
}  // namespace murvelle::engines
