/*
 * Writes GGUF files into a temporary directory, reads them back with read_gguf_metadata and
 * compares the resulting record. Two outcomes are kept apart: a wanted key of an unsuitable but
 * known type leaves just its own field absent, while damage met before all seven wanted keys are
 * found gives a completely empty record. A successful parse sets unsupported even if no key was
 * found, so that field separates an empty file that is valid from a broken one. The fixture's read
 * and read_bytes carry files through this path, built by GgufWriter or given as raw bytes.
 */
#include "catalog/gguf.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

#include "catalog/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::catalog {
namespace {

using test::GgufWriter;
namespace fs = std::filesystem;

class GgufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
  }

  // The same path is used on every call, so a test that reads several files must finish with one
  // record before writing the next.
  GgufMetadata read(const GgufWriter& writer) {
    fs::path path = dir_ / "model.gguf";
    writer.write(path);
    return read_gguf_metadata(path);
  }
  // For contents that GgufWriter would not produce, such as a truncated header. Binary mode keeps
  // the bytes as given, and the view's length decides how many are written.
  GgufMetadata read_bytes(std::string_view bytes) {
    fs::path path = dir_ / "raw.gguf";
    std::ofstream(path, std::ios::binary) << bytes;
    return read_gguf_metadata(path);
  }

  murvelle::testing::TempDir temp_{"gguf_test"};
  fs::path dir_;
};

// The record expected from a file that parses but holds none of the wanted keys.
GgufMetadata only_unsupported(bool unsupported) {
  GgufMetadata record;
  record.unsupported = unsupported;
  return record;
}

// Flags need not be stored as booleans: the u32 value 7 and the i8 value -1 both read as true,
// since anything but zero counts. The final false is unsupported, as whisper is a known
// architecture.
TEST_F(GgufTest, FullRecordFromEveryWantedKey) {
  GgufWriter writer;
  writer.string("general.architecture", "whisper")
      .string("general.name", "Whisper Small")
      .string("stt.variant", "small")
      .strings("general.languages", {"en", "de"})
      .flag("stt.capability.streaming", false)
      .key("stt.capability.translate", GgufWriter::kU32).put<uint32_t>(7)
      .key("stt.capability.lang_detect", GgufWriter::kI8).put<int8_t>(-1);
  GgufMetadata expected{"Whisper Small", "whisper", "small", std::vector<std::string>{"en", "de"},
                        false, true, true, false};
  EXPECT_EQ(read(writer), expected);
}

TEST_F(GgufTest, VersionsTwoAndThreeOnly) {
  for (uint32_t version : {1u, 2u, 3u, 4u}) {
    GgufWriter writer(version);
    writer.string("general.name", "n");
    auto record = read(writer);
    // An unknown version rejects the whole file, so unsupported is absent too, not merely the
    // name.
    bool accepted = version == 2 || version == 3;
    EXPECT_EQ(record.name.has_value(), accepted) << version;
    EXPECT_EQ(record.unsupported.has_value(), accepted) << version;
  }
}

TEST_F(GgufTest, BrokenHeadersGiveTheEmptyRecord) {
  // A file that cannot be opened gives the same empty record as a damaged one, not an exception.
  EXPECT_EQ(read_gguf_metadata(dir_ / "missing.gguf"), GgufMetadata{});
  EXPECT_EQ(read_bytes(""), GgufMetadata{});
  EXPECT_EQ(read_bytes("GGU"), GgufMetadata{});
  EXPECT_EQ(read_bytes("GGML\x03\0\0\0"), GgufMetadata{});
  // The explicit length keeps the zero bytes, at which a plain literal would end. The ten bytes
  // are the magic, the version 3 and two bytes of the next field.
  EXPECT_EQ(read_bytes(std::string("GGUF\x03\0\0\0\0\0", 10)), GgufMetadata{});  // header cut short
  // The magic is compared with its letter case.
  EXPECT_EQ(read(GgufWriter(3, "ggml")), GgufMetadata{});
  // A valid header with no pairs parses: everything absent but `unsupported`.
  EXPECT_EQ(read(GgufWriter()), only_unsupported(true));
}

TEST_F(GgufTest, KeyValueCountLimit) {
  GgufWriter at_limit;
  at_limit.set_count(1'000'000);
  // The declared pairs are missing, so the parse runs off the end of the file.
  EXPECT_EQ(read(at_limit), GgufMetadata{});
  GgufWriter over;
  over.string("general.name", "n").set_count(1'000'001);
  EXPECT_EQ(read(over), GgufMetadata{});
}

// Values of unwanted keys of every type are skipped; each case puts one before general.name.
TEST_F(GgufTest, SkipsEveryValueType) {
  struct Case {
    const char* label;
    std::function<void(GgufWriter&)> add;
  };
  // Values have the exact width of their type; the f32 array, for instance, needs 3 x 4 = 12 bytes
  // of padding.
  const std::vector<Case> cases = {
      {"u8", [](GgufWriter& w) { w.key("x", GgufWriter::kU8).put<uint8_t>(1); }},
      {"i8", [](GgufWriter& w) { w.key("x", GgufWriter::kI8).put<int8_t>(1); }},
      {"u16", [](GgufWriter& w) { w.key("x", GgufWriter::kU16).put<uint16_t>(1); }},
      {"i16", [](GgufWriter& w) { w.key("x", GgufWriter::kI16).put<int16_t>(1); }},
      {"u32", [](GgufWriter& w) { w.key("x", GgufWriter::kU32).put<uint32_t>(1); }},
      {"i32", [](GgufWriter& w) { w.key("x", GgufWriter::kI32).put<int32_t>(1); }},
      {"f32", [](GgufWriter& w) { w.key("x", GgufWriter::kF32).put<float>(1); }},
      {"bool", [](GgufWriter& w) { w.key("x", GgufWriter::kBool).put<uint8_t>(1); }},
      {"string", [](GgufWriter& w) { w.string("x", "some text"); }},
      {"u64", [](GgufWriter& w) { w.key("x", GgufWriter::kU64).put<uint64_t>(1); }},
      {"i64", [](GgufWriter& w) { w.key("x", GgufWriter::kI64).put<int64_t>(1); }},
      {"f64", [](GgufWriter& w) { w.key("x", GgufWriter::kF64).put<double>(1); }},
      {"f32 array", [](GgufWriter& w) { w.array_header("x", GgufWriter::kF32, 3).padding(12); }},
      {"string array", [](GgufWriter& w) { w.strings("x", {"a", "bc", ""}); }},
  };
  for (const auto& c : cases) {
    GgufWriter writer;
    c.add(writer);
    // Placed after the skipped value on purpose: a skip that is even one byte too long or too
    // short would misread this key.
    writer.string("general.name", "after");
    EXPECT_EQ(read(writer).name, "after") << c.label;
  }
}

// Faults anywhere before all seven keys are found discard what was read.
TEST_F(GgufTest, HostileValuesGiveTheEmptyRecord) {
  struct Case {
    const char* label;
    std::function<void(GgufWriter&)> add;
  };
  // The counts sit just past the limits: 16,777,217 is 2^24 + 1 and 67,108,865 is 64 MiB + 1. The
  // entries with UINT64_MAX cover arithmetic on sizes, since that count times 8 bytes does not fit
  // in 64 bits.
  const std::vector<Case> cases = {
      {"unknown type 13", [](GgufWriter& w) { w.key("x", 13).put<uint32_t>(0); }},
      {"nested array", [](GgufWriter& w) { w.array_header("x", GgufWriter::kArray, 1); }},
      {"array of 16,777,217", [](GgufWriter& w) { w.array_header("x", GgufWriter::kU8, 16'777'217); }},
      {"unknown element type", [](GgufWriter& w) { w.array_header("x", 13, 1).padding(8); }},
      {"empty array of unknown type", [](GgufWriter& w) { w.array_header("x", 99, 0); }},
      {"huge array count", [](GgufWriter& w) { w.array_header("x", GgufWriter::kU64, UINT64_MAX); }},
      {"string of 64 MiB + 1", [](GgufWriter& w) { w.key("x", GgufWriter::kString).put<uint64_t>(67'108'865); }},
      {"string length 2^64-1", [](GgufWriter& w) { w.key("x", GgufWriter::kString).put<uint64_t>(UINT64_MAX); }},
      {"key length 2^64-1", [](GgufWriter& w) { w.set_count(2).put<uint64_t>(UINT64_MAX); }},
      {"string array element too long", [](GgufWriter& w) {
         // The first element is valid, so the length has to be checked for the later elements as
         // well.
         w.array_header("x", GgufWriter::kString, 2).raw_string("ok").put<uint64_t>(67'108'865);
       }},
      {"wanted name stored as array of arrays", [](GgufWriter& w) {
         // An array of arrays is refused even with no elements and under a wanted key, unlike a
         // plain type mismatch, which only leaves the field absent.
         w.array_header("general.name", GgufWriter::kArray, 0);
       }},
      {"wanted value of type 13", [](GgufWriter& w) { w.key("general.languages", 13); }},
      {"languages of 5,000 strings", [](GgufWriter& w) {
         // This count breaks the limit of 4,096 for arrays that are kept. Skipped arrays may be
         // much longer, as the 150,000 tokens in LargeVocabularyGrowsThePrefix show.
         w.strings("general.languages", std::vector<std::string>(5'000, "en"));
       }},
      {"stored array element of unknown type", [](GgufWriter& w) {
         w.array_header("general.languages", 13, 1).padding(8);
       }},
      {"value cut off at the end of the file", [](GgufWriter& w) { w.key("x", GgufWriter::kU64).put<uint16_t>(1); }},
  };
  for (const auto& c : cases) {
    GgufWriter writer;
    // Two wanted keys are read successfully before the fault, so an empty record proves that they
    // were thrown away.
    writer.string("general.architecture", "whisper").flag("stt.capability.streaming", true);
    c.add(writer);
    writer.string("general.name", "never read");
    EXPECT_EQ(read(writer), GgufMetadata{}) << c.label;
  }
}

// Exactly 4,096 strings are still accepted, which is the upper edge of the limit that the 5,000
// strings above exceed.
TEST_F(GgufTest, StoredArrayLimitIsInclusive) {
  GgufWriter writer;
  writer.strings("general.languages", std::vector<std::string>(4'096, "en"));
  auto languages = read(writer).languages;
  ASSERT_TRUE(languages.has_value());
  EXPECT_EQ(languages->size(), 4'096u);
}

TEST_F(GgufTest, FieldsOfTheWrongTypeStayAbsent) {
  GgufWriter writer;
  // The mismatched values have known types and can be skipped, so reading goes on and stt.variant
  // after them is still found.
  writer.key("general.name", GgufWriter::kU32).put<uint32_t>(5)
      .key("general.architecture", GgufWriter::kU32).put<uint32_t>(1)
      .string("general.languages", "en")
      .string("stt.variant", "v");
  auto record = read(writer);
  EXPECT_FALSE(record.name);
  EXPECT_FALSE(record.architecture);
  EXPECT_FALSE(record.languages);
  EXPECT_EQ(record.variant, "v");
  // An architecture that could not be read counts as unsupported.
  EXPECT_EQ(record.unsupported, true);

  GgufWriter numbers;
  // The element type decides, not only the fact that it is an array: numbers are not turned into
  // strings.
  numbers.array_header("general.languages", GgufWriter::kU32, 2).put<uint32_t>(1).put<uint32_t>(2)
      .string("general.name", "n");
  record = read(numbers);
  EXPECT_FALSE(record.languages);
  EXPECT_EQ(record.name, "n");

  GgufWriter empty;
  // With no elements there is nothing of the wrong type, so the result is an empty list and not an
  // absent one. The element type must still be a known one, as type 99 is rejected above.
  empty.array_header("general.languages", GgufWriter::kF64, 0);
  EXPECT_EQ(read(empty).languages, std::vector<std::string>{});
}

TEST_F(GgufTest, FlagTypes) {
  struct Case {
    const char* label;
    uint32_t type;
    // The raw little-endian bytes of the value. Their number must match the width of the type, or
    // the key written after it would be misread.
    std::vector<uint8_t> value;
    std::optional<bool> expected;
  };
  // Bool, u8, i8, u32 and i32 are accepted as flags. The 16-bit, u64 and f32 entries all hold the
  // value one and still give no flag, so the type alone rules them out.
  const std::vector<Case> cases = {
      {"bool 1", GgufWriter::kBool, {1}, true},
      {"bool 0", GgufWriter::kBool, {0}, false},
      {"bool 2", GgufWriter::kBool, {2}, true},
      {"u8 1", GgufWriter::kU8, {1}, true},
      {"i8 0", GgufWriter::kI8, {0}, false},
      {"u32 1", GgufWriter::kU32, {1, 0, 0, 0}, true},
      {"i32 -1", GgufWriter::kI32, {0xff, 0xff, 0xff, 0xff}, true},
      {"u16 1", GgufWriter::kU16, {1, 0}, std::nullopt},
      {"i16 1", GgufWriter::kI16, {1, 0}, std::nullopt},
      {"u64 1", GgufWriter::kU64, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"f32", GgufWriter::kF32, {0, 0, 0x80, 0x3f}, std::nullopt},
  };
  for (const auto& c : cases) {
    GgufWriter writer;
    writer.key("stt.capability.streaming", c.type);
    for (uint8_t byte : c.value) writer.put<uint8_t>(byte);
    // A string is no flag even if it reads "yes". As the second key, it also shows that the flag
    // before it was passed over at the right width.
    writer.string("stt.capability.translate", "yes");
    auto record = read(writer);
    EXPECT_EQ(record.streaming, c.expected) << c.label;
    EXPECT_FALSE(record.translate) << c.label;
  }
}

TEST_F(GgufTest, SupportedArchitectures) {
  const std::vector<std::string> supported = {
      "moss", "cohere", "canary", "gigaam", "medasr", "whisper", "voxtral", "granite", "parakeet",
      "qwen3_asr", "moonshine", "cohere_asr", "sensevoice", "sortformer", "canary_qwen",
      "granite_nar", "funasr_nano", "granite_speech", "voxtral_realtime", "granite_speech_nar",
      "moonshine_streaming"};
  for (const auto& arch : supported) {
    EXPECT_TRUE(is_supported_architecture(arch)) << arch;
    GgufWriter writer;
    writer.string("general.architecture", arch);
    EXPECT_EQ(read(writer).unsupported, false) << arch;
  }
  // Matching is exact: letter case, a trailing space or an extra character at the end makes a name
  // unknown, and so does an empty one.
  for (const char* arch : {"Whisper", "llama", "whisper ", "", "moonshine_streaming2"}) {
    EXPECT_FALSE(is_supported_architecture(arch)) << arch;
    GgufWriter writer;
    writer.string("general.architecture", arch);
    EXPECT_EQ(read(writer).unsupported, true) << arch;
  }
}

TEST_F(GgufTest, LaterDuplicateWinsAndInvalidUtf8IsRepaired) {
  GgufWriter writer;
  // The literals are split after \xff and \xc3 because the letters that follow are hex digits and
  // would be taken into the escape. The damaged key no longer equals general.architecture, so it
  // is treated as an unwanted one and does not make the file fail.
  writer.string("general.name", "first").string("general.name", "second")
      .string("general.\xff" "architecture", "whisper")
      .string("stt.variant", "a\xc3" "b");
  auto record = read(writer);
  EXPECT_EQ(record.name, "second");
  EXPECT_FALSE(record.architecture);
  // The lone lead byte becomes U+FFFD, encoded as ef bf bd, and the b after it is kept because it
  // is not a continuation byte.
  EXPECT_EQ(record.variant, "a\xef\xbf\xbd" "b");
}

// Type 13 anywhere earlier would empty the record, as HostileValuesGiveTheEmptyRecord shows. Here
// it comes after the seventh key, so a filled record proves that reading had already ended.
TEST_F(GgufTest, StopsOnceAllSevenKeysAreFound) {
  GgufWriter writer;
  writer.string("general.architecture", "whisper").string("general.name", "n")
      .string("stt.variant", "v").strings("general.languages", {"en"})
      .flag("stt.capability.streaming", true).flag("stt.capability.translate", true)
      .flag("stt.capability.lang_detect", true)
      .key("x", 13);  // never reached
  auto record = read(writer);
  EXPECT_EQ(record.name, "n");
  EXPECT_EQ(record.lang_detect, true);
}

TEST_F(GgufTest, LargeVocabularyGrowsThePrefix) {
  GgufWriter writer;
  std::vector<std::string> vocabulary(150'000, "token");
  writer.strings("tokenizer.ggml.tokens", vocabulary).string("general.name", "after vocab");
  // Guards the premise of the test: if the file were no longer than 65,536 bytes, the name could
  // be reached without reading further.
  ASSERT_GT(writer.size(), 65'536u);
  EXPECT_EQ(read(writer).name, "after vocab");
}

TEST_F(GgufTest, KeysBeyondSixteenMebibytes) {
  // The blob alone comes to 16,777,016 bytes, just under 16 MiB. In the first file all seven keys
  // stand before it, so its size does not matter.
  const size_t blob = 16'777'216 - 200;
  GgufWriter inside;
  inside.string("general.architecture", "whisper").string("general.name", "n")
      .string("stt.variant", "v").strings("general.languages", {"en"})
      .flag("stt.capability.streaming", true).flag("stt.capability.translate", true)
      .flag("stt.capability.lang_detect", true)
      .array_header("blob", GgufWriter::kU8, blob).padding(blob);
  EXPECT_EQ(read(inside).name, "n");

  // Here the blob takes 16,778,016 bytes, which pushes general.architecture past the 16 MiB mark.
  // The name at the front is dropped along with it, so the result is the empty record and not a
  // partial one.
  GgufWriter beyond;
  beyond.string("general.name", "n").array_header("blob", GgufWriter::kU8, blob + 1'000)
      .padding(blob + 1'000).string("general.architecture", "whisper");
  EXPECT_EQ(read(beyond), GgufMetadata{});
}

}  // namespace
}  // namespace murvelle::catalog
