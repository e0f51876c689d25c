/*
 * Feeds small in-memory JSON documents to parse_catalog and checks either the parsed model or the
 * text of the error. one_model supplies a document that parses as it stands, so a rejection case
 * can change one piece of it and the error can be pinned on that piece. The parameterised suite
 * compares only the start of a message, while ErrorsNameLineAndColumn pins the position at its
 * end. The last test covers parse_catalog_or_abort, which ends the process with the same message
 * instead of returning it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {
namespace {

// This is a bare key with its value, without outer braces, because one_model pastes it between
// other members. translate is true so that OptionalFieldsDefault can tell a value that was read
// from a false default.
constexpr const char* kCaps =
    R"("capabilities":{"streaming":false,"translate":true,"lang_detect":false})";
constexpr const char* kFile = R"({"filename":"m-Q8_0.gguf","quant":"Q8_0","size_bytes":7})";

// A document with one model; `extra` is spliced into the model object.
std::string one_model(const std::string& extra, const std::string& caps = kCaps,
                      const std::string& file = kFile) {
  // extra must be plain members without a leading comma. The comma is added only when extra is not
  // empty, since a dangling one would be invalid JSON. As extra lands after the fixed members,
  // passing "id":"o/other" makes a second id in the same object.
  return R"({"mirrors":["https://h"],"models":[{"id":"o/m-gguf","name":"M","description":"D",)"
         R"("languages":["en"],)" +
         caps + R"(,"files":[)" + file + "]" + (extra.empty() ? "" : "," + extra) + "}]}";
}

struct BadCase {
  // Serves as failure text and, once cleaned up, as the test name, so two labels must not become
  // equal when their punctuation turns into underscores.
  const char* what;
  std::string text;
  const char* error;  // expected prefix of the message
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label in place of a
// raw dump of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

class CatalogReaderRejects : public ::testing::TestWithParam<BadCase> {};

// The position is left out of the expected text, so a case stays valid when its document is
// reworded.
TEST_P(CatalogReaderRejects, WithMessage) {
  const auto result = parse_catalog(GetParam().text);
  ASSERT_FALSE(result.has_value()) << GetParam().what;
  EXPECT_TRUE(result.error().starts_with(GetParam().error))
      << GetParam().what << ": " << result.error();
}

// Limits are tested one step outside: 4294967296 is 2^32, while ReadsEveryField accepts
// 4294967295. The document {"id":5} also lacks other members, yet the type error is expected, so a
// bad value is reported as it is read, before missing fields are looked for. In the last case the
// stray brace is the twelfth character, hence column 12.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CatalogReaderRejects,
    ::testing::Values(
        BadCase{"recommended null", one_model(R"("recommended":null)"),
                "invalid type: null, expected a boolean"},
        BadCase{"capabilities without lang_detect",
                one_model("", R"("capabilities":{"streaming":false,"translate":false})"),
                "missing field `lang_detect`"},
        BadCase{"root without models", R"({"mirrors":[]})", "missing field `models`"},
        BadCase{"model without id",
                R"({"models":[{"name":"M","description":"D","languages":[],)" + std::string(kCaps) +
                    R"(,"files":[]}]})",
                "missing field `id`"},
        BadCase{"file without size", one_model("", kCaps, R"({"filename":"f","quant":"Q8_0"})"),
                "missing field `size_bytes`"},
        BadCase{"model id twice", one_model(R"("id":"o/other")"), "duplicate field `id`"},
        BadCase{
            "capability twice",
            one_model(
                "",
                R"("capabilities":{"streaming":false,"translate":false,"lang_detect":false,"streaming":true})"),
            "duplicate field `streaming`"},
        BadCase{
            "file quant twice",
            one_model("", kCaps, R"({"filename":"f","quant":"Q8_0","size_bytes":1,"quant":"F16"})"),
            "duplicate field `quant`"},
        BadCase{"root models twice", R"({"models":[],"models":[]})", "duplicate field `models`"},
        BadCase{"rank 2.5", one_model(R"("recommended_rank":2.5)"),
                "invalid type: floating point `2.5`, expected u32"},
        BadCase{"rank above u32", one_model(R"("recommended_rank":4294967296)"),
                "invalid value: integer `4294967296`, expected u32"},
        BadCase{"negative rank", one_model(R"("recommended_rank":-1)"),
                "invalid value: integer `-1`, expected u32"},
        BadCase{"negative size",
                one_model("", kCaps, R"({"filename":"f","quant":"Q8_0","size_bytes":-1})"),
                "invalid value: integer `-1`, expected u64"},
        BadCase{"score as text", one_model(R"("speed_score":"fast")"),
                "invalid type: string \"fast\", expected f32"},
        BadCase{"id as number", R"({"models":[{"id":5}]})",
                "invalid type: integer `5`, expected a string"},
        BadCase{"mirrors null", R"({"mirrors":null,"models":[]})",
                "invalid type: null, expected a sequence"},
        BadCase{"name null", R"({"models":[{"name":null}]})",
                "invalid type: null, expected a string"},
        BadCase{"language not a string", R"({"models":[{"languages":["en",1]}]})",
                "invalid type: integer `1`, expected a string"},
        BadCase{"root array", "[]", "invalid type: sequence, expected struct ModelCatalog"},
        BadCase{"trailing content", R"({"models":[]} {})", "trailing characters"},
        BadCase{"invalid UTF-8", "{\"models\":[],\"x\":\"\xff\"}", "parse error at line 1"},
        BadCase{"not JSON", R"({"models":[}])", "parse error at line 1, column 12: syntax error"}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here, so "rank 2.5" becomes
      // rank_2_5. The cast is needed because isalnum is undefined for negative char values.
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(CatalogReader, ErrorsNameLineAndColumn) {
  // A missing field is placed at the closing brace, where the object is known to be complete.
  EXPECT_EQ(parse_catalog("{}").error(), "missing field `models` at line 1 column 2");
  EXPECT_EQ(parse_catalog("{\r\n  \"models\": 5\r\n}").error(),
            "invalid type: integer `5`, expected a sequence at line 2 column 13");
  // A duplicate is placed at the closing quote of the repeated key: one space, the opening quote
  // and six letters put it at column 9.
  EXPECT_EQ(parse_catalog("{\n \"models\": [],\n \"models\": []}").error(),
            "duplicate field `models` at line 3 column 9");
}

// Covers both ways for a value to be absent: five model members and sha256 are null, while
// accuracy_score and recommended are left out. For recommended only leaving it out works, as null
// is rejected in the table above.
TEST(CatalogReader, OptionalFieldsDefault) {
  const auto result = parse_catalog(one_model(
      R"("revision":null,"architecture":null,"default_quant":null,"recommended_rank":null,"speed_score":null)",
      kCaps, R"({"filename":"f","quant":"Q8_0","size_bytes":3,"sha256":null})"));
  ASSERT_TRUE(result) << result.error();
  const CatalogModel& m = result->models.at(0);
  EXPECT_FALSE(m.revision);
  EXPECT_FALSE(m.architecture);
  EXPECT_FALSE(m.default_quant);
  EXPECT_FALSE(m.recommended_rank);
  EXPECT_FALSE(m.speed_score);
  EXPECT_FALSE(m.accuracy_score);
  EXPECT_FALSE(m.recommended);
  EXPECT_FALSE(m.files.at(0).sha256);
  EXPECT_TRUE(m.capabilities.translate);

  // mirrors may be missing and is then empty, although a null there is an error.
  const auto bare = parse_catalog(R"({"models":[]})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->mirrors.empty());
}

// Members come in a different order than in one_model, unknown keys sit at the root and inside
// capabilities, and whitespace follows the root, so none of these may disturb the result.
TEST(CatalogReader, ReadsEveryField) {
  const auto result = parse_catalog(
      R"({"catalog_version":2,"generated_at":"x","mirrors":["a","b"],"models":[{)"
      R"("recommended_rank":4294967295,"recommended":true,"default_quant":"F16","accuracy_score":79.5,)"
      R"("speed_score":79,"files":[{"sha256":"ab","size_bytes":18446744073709551615,"quant":"F16","filename":"d/f.gguf"}],)"
      R"("capabilities":{"timestamps":"word","lang_detect":true,"translate":false,"streaming":true,"more":[1]},)"
      R"("languages":["en","fr"],"description":"D","architecture":"whisper","name":"N","revision":"abc","id":"o/r"}]}   )"
      "\r\n\t");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->mirrors, (std::vector<std::string>{"a", "b"}));
  const CatalogModel& m = result->models.at(0);
  EXPECT_EQ(m.id, "o/r");
  EXPECT_EQ(m.revision, "abc");
  EXPECT_EQ(m.name, "N");
  EXPECT_EQ(m.architecture, "whisper");
  EXPECT_EQ(m.description, "D");
  EXPECT_EQ(m.languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_TRUE(m.capabilities.streaming);
  EXPECT_FALSE(m.capabilities.translate);
  EXPECT_TRUE(m.capabilities.lang_detect);
  // The document holds the integer 79, so a score must also accept a number without a fraction.
  EXPECT_EQ(m.speed_score, 79.0f);
  EXPECT_EQ(m.accuracy_score, 79.5f);
  EXPECT_EQ(m.default_quant, "F16");
  EXPECT_TRUE(m.recommended);
  EXPECT_EQ(m.recommended_rank, 4294967295u);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].filename, "d/f.gguf");
  EXPECT_EQ(m.files[0].quant, "F16");
  // This is 2^64-1. Passing it through a double would round it, so it shows that sizes are read as
  // integers.
  EXPECT_EQ(m.files[0].size_bytes, 18446744073709551615ull);
  EXPECT_EQ(m.files[0].sha256, "ab");
}

// Duplicate checks apply only to known keys at their own level. The two id members and the models
// member inside family belong to a skipped value and must not clash with the model's id.
TEST(CatalogReader, SkippedKeysMayRepeatAndHoldAnything) {
  const auto result = parse_catalog(one_model(
      R"("slug":"a","slug":"b","family":{"id":1,"id":[{"models":null}]},"language_count":null)"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->models.at(0).id, "o/m-gguf");
}

// GoogleTest runs suites whose names end in DeathTest before the others. The expected text is a
// regular expression matched against stderr, hence the escaped dot.
TEST(CatalogReaderDeathTest, BrokenBundledCatalogueStopsWithMessage) {
  EXPECT_DEATH(parse_catalog_or_abort("{}"),
               "bundled catalog\\.json is valid JSON matching the catalog schema: missing field "
               "`models` at line 1 column 2");
}

}  // namespace
}  // namespace murvelle::catalog
