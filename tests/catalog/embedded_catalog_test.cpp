// Re-checks every figure of the embedded catalogue that the program relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {
namespace {

// Order matters: entry i must describe model i of the catalogue, because the tests below index
// both lists with the same number. A model id is "tovik-models/" + slug + "-gguf", and file names
// normally start with the slug, so letter case counts too.
const std::vector<std::string> kSlugs = {
    "parakeet-unified-en-0.6b",
    "nemotron-3.5-asr-streaming-0.6b",
    "canary-180m-flash",
    "cohere-transcribe-03-2026",
    "whisper-medium",
    "Voxtral-Mini-4B-Realtime-2602",
    "parakeet-tdt-0.6b-v3",
    "parakeet-tdt-0.6b-v2",
    "Qwen3-ASR-0.6B",
    "Fun-ASR-MLT-Nano-2512",
    "canary-1b-flash",
    "canary-1b-v2",
    "canary-1b",
    "canary-qwen-2.5b",
    "cohere-transcribe-arabic-07-2026",
    "Fun-ASR-Nano-2512",
    "gigaam-v3-ctc",
    "gigaam-v3-e2e-ctc",
    "gigaam-v3-rnnt",
    "gigaam-v3-e2e-rnnt",
    "granite-speech-4.1-2b-nar",
    "granite-4.0-1b-speech",
    "granite-speech-4.1-2b",
    "granite-speech-4.1-2b-plus",
    "medasr",
    "moonshine-streaming-tiny",
    "moonshine-tiny",
    "moonshine-tiny-ar",
    "moonshine-tiny-ja",
    "moonshine-tiny-ko",
    "moonshine-tiny-uk",
    "moonshine-tiny-vi",
    "moonshine-tiny-zh",
    "moonshine-base",
    "moonshine-base-ar",
    "moonshine-base-ja",
    "moonshine-base-ko",
    "moonshine-base-uk",
    "moonshine-base-vi",
    "moonshine-base-zh",
    "moonshine-streaming-small",
    "moonshine-streaming-medium",
    "moss-transcribe-diarize",
    "nemotron-speech-streaming-en-0.6b",
    "parakeet-tdt_ctc-110m",
    "multitalker-parakeet-streaming-0.6b-v1",
    "parakeet-ctc-0.6b",
    "parakeet-rnnt-0.6b",
    "parakeet-ctc-1.1b",
    "parakeet-primeline",
    "parakeet-tdt-1.1b",
    "parakeet-rnnt-1.1b",
    "parakeet-tdt_ctc-1.1b",
    "Qwen3-ASR-1.7B",
    "SenseVoiceSmall",
    "Voxtral-Mini-3B-2507",
    "Voxtral-Small-24B-2507",
    "whisper-tiny",
    "whisper-tiny.en",
    "whisper-base",
    "whisper-base.en",
    "whisper-small.en",
    "whisper-small",
    "whisper-medium.en",
    "whisper-large-v3-turbo",
    "Breeze-ASR-25",
    "whisper-large",
    "whisper-large-v2",
    "whisper-large-v3",
};

// Keeps the order of the files, so comparing the result with a list checks the sequence as well as
// the contents.
std::vector<std::string> quants_of(const CatalogModel& m) {
  std::vector<std::string> q;
  for (const auto& f : m.files) q.push_back(f.quant);
  return q;
}

TEST(EmbeddedCatalog, ParsesToTheFixedShape) {
  // Parsing separately first lets a broken document fail with the reader's message before
  // CATALOG() is used.
  const auto parsed = parse_catalog(embedded_catalog_json());
  ASSERT_TRUE(parsed) << parsed.error();
  const ModelCatalog& c = CATALOG();
  // Two calls must return the same object, so references taken from one call agree with those from
  // another.
  EXPECT_EQ(&c, &CATALOG());
  // Has to be an ASSERT: kSlugs has 69 entries, and the loop below would index past its end if
  // there were more models.
  ASSERT_EQ(c.models.size(), 69u);
  ASSERT_EQ(c.mirrors, (std::vector<std::string>{std::string(MODEL_HOST_URL)}));
  std::size_t files = 0;
  for (std::size_t i = 0; i < c.models.size(); ++i) {
    EXPECT_EQ(c.models[i].id, "tovik-models/" + kSlugs[i] + "-gguf");
    files += c.models[i].files.size();
  }
  // The total agrees with the groups in FileSetsByModel: 33 and 16 models with 6 files, 17 with 3,
  // 2 with 5 and 1 with 12 give 198 + 96 + 51 + 10 + 12 = 367.
  EXPECT_EQ(files, 367u);
  EXPECT_EQ(parsed->models.size(), c.models.size());
}

// One expected row for a ranked model. The rank itself is not stored, as it follows from the
// position of the row, and languages holds a count rather than the codes.
struct Ranked {
  const char* slug;
  const char* name;
  bool recommended;
  const char* quant;
  float speed, accuracy;
  std::size_t languages;
  bool streaming, translate, lang_detect;
};

TEST(EmbeddedCatalog, TenRankedModelsComeFirst) {
  // clang-format off
  const Ranked kRanked[] = {
      {"parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", true, "Q8_0", 79, 90, 1, true, false, false},
      {"nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5", true, "Q8_0", 84, 82, 28, true, false, true},
      {"canary-180m-flash", "Canary 180M Flash", true, "Q8_0", 98, 88, 4, false, true, false},
      {"cohere-transcribe-03-2026", "Cohere Transcribe", true, "Q5_K_M", 63, 92, 14, false, false, false},
      {"whisper-medium", "Whisper Medium", true, "Q8_0", 42, 84, 99, false, true, true},
      {"Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime", false, "Q5_K_M", 11, 87, 13, true, false, true},
      {"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", false, "Q8_0", 79, 88, 25, false, false, true},
      {"parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", false, "Q8_0", 85, 89, 1, false, false, false},
      {"Qwen3-ASR-0.6B", "Qwen3-ASR 0.6B", false, "Q8_0", 63, 87, 30, false, false, true},
      {"Fun-ASR-MLT-Nano-2512", "Fun-ASR Nano Multilingual", false, "Q8_0", 68, 89, 31, false, false, false},
  };
  // clang-format on
  const auto& models = CATALOG().models;
  // Ranks start at 1 and indexes at 0, so rank 1 is row 0 and model 0. This ties the rank stored
  // in a model to its place in the catalogue, and reordering the models without changing their
  // ranks fails here.
  for (std::uint32_t rank = 1; rank <= 10; ++rank) {
    const Ranked& r = kRanked[rank - 1];
    const CatalogModel& m = models[rank - 1];
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.id, std::string("tovik-models/") + r.slug + "-gguf");
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.recommended, r.recommended);
    // Comparing the optional directly with a number makes a missing rank an ordinary test failure.
    EXPECT_EQ(m.recommended_rank, rank);
    EXPECT_EQ(m.default_quant, r.quant);
    // Exact comparison of floats works because the expected scores are small whole numbers, which
    // a float holds without rounding.
    EXPECT_EQ(m.speed_score, r.speed);
    EXPECT_EQ(m.accuracy_score, r.accuracy);
    EXPECT_EQ(m.languages.size(), r.languages);
    EXPECT_EQ(m.capabilities.streaming, r.streaming);
    EXPECT_EQ(m.capabilities.translate, r.translate);
    EXPECT_EQ(m.capabilities.lang_detect, r.lang_detect);
  }
  // From the eleventh model on, neither a recommendation nor a rank may be set. Together with the
  // table this leaves exactly five recommended models, ranks 1 to 5.
  for (std::size_t i = 10; i < models.size(); ++i) {
    EXPECT_FALSE(models[i].recommended) << models[i].id;
    EXPECT_FALSE(models[i].recommended_rank) << models[i].id;
  }
}

TEST(EmbeddedCatalog, FileSetsByModel) {
  // The lists follow the order of the files in the catalogue, which is also ascending by size, as
  // checked at the end of the loop.
  const std::vector<std::string> f32 = {"Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16", "F32"};
  const std::vector<std::string> bf16 = {"Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "BF16", "F16"};
  const std::vector<std::string> moon = {"Q8_0", "F16", "F32"};
  const std::vector<std::string> five = {"Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16"};
  // A model adds to at most one group, and one that fits none is reported as a failure. The
  // expected counts 33 + 16 + 17 + 2 + 1 add up to the 69 models.
  std::map<std::string, int> groups;
  for (const auto& m : CATALOG().models) {
    SCOPED_TRACE(m.id);
    const auto q = quants_of(m);
    const bool moonshine = m.id.starts_with("tovik-models/moonshine-");
    // Checked apart from the counting below, so a moonshine model with the wrong files fails here
    // and still counts in its group.
    if (moonshine) {
      EXPECT_EQ(q, moon);
    }
    if (m.id == "tovik-models/whisper-large-v3-turbo-gguf" ||
        m.id == "tovik-models/whisper-large-v3-gguf") {
      EXPECT_EQ(q, five);
      ++groups["five"];
    } else if (m.id == "tovik-models/multitalker-parakeet-streaming-0.6b-v1-gguf") {
      // The loop reads files by index up to 11, so the test has to stop here if the count differs.
      ASSERT_EQ(m.files.size(), 12u);
      for (std::size_t i = 0; i < 12; ++i) {
        // Files come in pairs with the same quant, first the plain name and then its twin under
        // bundle/. For i = 5, i / 2 picks Q6_K and the odd index picks the bundle/ name.
        const std::string name = "multitalker-parakeet-streaming-0.6b-v1-" + f32[i / 2] + ".gguf";
        EXPECT_EQ(m.files[i].quant, f32[i / 2]);
        EXPECT_EQ(m.files[i].filename, i % 2 == 0 ? name : "bundle/" + name);
      }
      ++groups["multitalker"];
    } else if (moonshine) {
      ++groups["moonshine"];
    } else if (q == f32) {
      ++groups["f32"];
    } else if (q == bf16) {
      ++groups["bf16"];
    } else {
      ADD_FAILURE() << "unexpected file set";
    }
    // Only a decrease in size fails; neighbours of equal size are accepted.
    EXPECT_TRUE(std::is_sorted(m.files.begin(), m.files.end(), [](const auto& a, const auto& b) {
      return a.size_bytes < b.size_bytes;
    }));
  }
  EXPECT_EQ(groups,
            (std::map<std::string, int>{
                {"f32", 33}, {"bf16", 16}, {"moonshine", 17}, {"five", 2}, {"multitalker", 1}}));
}

TEST(EmbeddedCatalog, FileNamesFollowSlugQuantExceptTwelve) {
  std::vector<std::string> exceptions;
  for (std::size_t i = 0; i < CATALOG().models.size(); ++i) {
    for (const auto& f : CATALOG().models[i].files) {
      // For whisper-medium and Q8_0 the regular name is whisper-medium-Q8_0.gguf. The comparison
      // is case-sensitive, so names starting with MOSS- differ from the lower-case slug.
      if (f.filename != kSlugs[i] + "-" + f.quant + ".gguf") exceptions.push_back(f.filename);
    }
  }
  // Six of these are the bundle/ twins of the multitalker model, which leaves six for
  // MOSS-Transcribe-Diarize.
  ASSERT_EQ(exceptions.size(), 12u);
  for (const auto& name : exceptions) {
    EXPECT_TRUE(name.starts_with("MOSS-Transcribe-Diarize-") ||
                name.starts_with("bundle/multitalker-parakeet-streaming-0.6b-v1-"))
        << name;
  }
}

// Gathers all figures in one pass over the models and compares the totals afterwards, so a changed
// catalogue entry can show up in several of the checks below.
TEST(EmbeddedCatalog, ArchitecturesQuantsAndLanguages) {
  std::map<std::string, int> arch, defaults;
  std::set<std::string> codes;
  int single_language = 0;
  std::vector<std::size_t> language_counts;
  // The starting values are the opposite extremes, so the first file read sets the minimum and,
  // having a size above zero, the maximum as well.
  std::uint64_t min_size = UINT64_MAX, max_size = 0;
  std::string min_file, max_file;
  for (const auto& m : CATALOG().models) {
    // A model without an architecture would be counted under the empty string. The expected map
    // has no such key, so the gap shows up as a mismatch; default_quant works the same way.
    ++arch[m.architecture.value_or("")];
    ++defaults[m.default_quant.value_or("")];
    codes.insert(m.languages.begin(), m.languages.end());
    single_language += m.languages.size() == 1;
    language_counts.push_back(m.languages.size());
    // size() counts bytes, so a character outside ASCII uses up more than one of the 96.
    EXPECT_LE(m.description.size(), 96u) << m.id;
    EXPECT_GE(*m.speed_score, 10.0f);
    EXPECT_LE(*m.speed_score, 100.0f);
    // Both ends of the range are inclusive; cohere-transcribe-03-2026 sits exactly on the upper
    // bound with 92.
    EXPECT_GE(*m.accuracy_score, 17.0f);
    EXPECT_LE(*m.accuracy_score, 92.0f);
    for (const auto& f : m.files) {
      // The comma operator keeps size and name together under one if. The strict comparison means
      // that the first of several equally small files is the one named.
      if (f.size_bytes < min_size) min_size = f.size_bytes, min_file = m.id + "/" + f.filename;
      if (f.size_bytes > max_size) max_size = f.size_bytes, max_file = m.id + "/" + f.filename;
    }
  }
  EXPECT_EQ(arch, (std::map<std::string, int>{{"parakeet", 14},
                                              {"moonshine", 14},
                                              {"whisper", 13},
                                              {"canary", 4},
                                              {"gigaam", 4},
                                              {"granite_speech", 3},
                                              {"moonshine_streaming", 3},
                                              {"cohere_asr", 2},
                                              {"qwen3_asr", 2},
                                              {"funasr_nano", 2},
                                              {"voxtral", 2},
                                              {"voxtral_realtime", 1},
                                              {"canary_qwen", 1},
                                              {"granite_speech_nar", 1},
                                              {"medasr", 1},
                                              {"moss", 1},
                                              {"sensevoice", 1}}));
  // The two counts add up to 69, so these are the only default quants in use.
  EXPECT_EQ(defaults, (std::map<std::string, int>{{"Q8_0", 47}, {"Q5_K_M", 22}}));
  EXPECT_EQ(codes.size(), 103u);
  for (const char* three : {"haw", "yue", "fil"}) EXPECT_TRUE(codes.count(three)) << three;
  // Exactly three codes are not two letters long, and the line above names them, so the other 100
  // all have two.
  EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](const auto& c) { return c.size() != 2; }),
            3);
  EXPECT_EQ(single_language, 38);
  // Sorting through reverse iterators gives descending order, which puts the largest count at the
  // front.
  std::sort(language_counts.rbegin(), language_counts.rend());
  EXPECT_EQ(language_counts.front(), 100u);
  EXPECT_TRUE(std::count(language_counts.begin(), language_counts.end(), 99u) > 0);
  EXPECT_EQ(min_size, 35466912u);
  EXPECT_EQ(min_file, "tovik-models/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf");
  // This size is far above 4294967295, so file sizes do not fit in 32 bits.
  EXPECT_EQ(max_size, 48548098528u);
  EXPECT_EQ(max_file, "tovik-models/Voxtral-Small-24B-2507-gguf/Voxtral-Small-24B-2507-F16.gguf");
}

// A registry id is the model id, a slash and the file name. Both parts may contain slashes
// themselves, as with bundle/ here, so cutting at the first or last slash would split this id in
// the wrong place.
TEST(EmbeddedCatalog, MirrorLookUpByRegistryId) {
  const auto ref = find_catalog_file_for_model_id(
      "tovik-models/multitalker-parakeet-streaming-0.6b-v1-gguf/"
      "bundle/multitalker-parakeet-streaming-0.6b-v1-F16.gguf");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->model->id, "tovik-models/multitalker-parakeet-streaming-0.6b-v1-gguf");
  EXPECT_EQ(ref->file->filename, "bundle/multitalker-parakeet-streaming-0.6b-v1-F16.gguf");
  // Without a file name there is no match, whether or not the trailing slash is present.
  EXPECT_FALSE(find_catalog_file_for_model_id("tovik-models/whisper-medium-gguf"));
  EXPECT_FALSE(find_catalog_file_for_model_id("tovik-models/whisper-medium-gguf/"));
  // The file must belong to the named model; whisper-tiny-F16.gguf is a file of another one.
  EXPECT_FALSE(
      find_catalog_file_for_model_id("tovik-models/whisper-medium-gguf/whisper-tiny-F16.gguf"));
  // The model id must match in full up to the slash, so an id that merely begins with a known one
  // is refused.
  EXPECT_FALSE(
      find_catalog_file_for_model_id("tovik-models/whisper-medium-ggufX/whisper-medium-F16.gguf"));
}

}  // namespace
}  // namespace murvelle::catalog
