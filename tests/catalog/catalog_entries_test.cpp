/*
 * Checks how catalogue JSON becomes entries, how an entry and one of its files become a ModelInfo,
 * and how the searches and the rank index find them again. Tests with real repository names read
 * the embedded catalogue and pin some of its present contents, such as counts and default files,
 * so an update of that data can require changes here. The other cases parse small catalogues put
 * together by the helpers below, which supply duplicates, missing defaults and models without
 * files.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {
namespace {

// Returns a reference into the embedded list, to the first entry with this repository. An unknown
// name throws, which fails the test at once instead of handing back something to dereference.
const CatalogEntry& entry_of(std::string_view repo) {
  for (const auto& e : CATALOG_ENTRIES()) {
    if (e.repo_id() == repo) return e;
  }
  throw std::runtime_error("no entry " + std::string(repo));
}

// Small hand-made catalogues for the cases the embedded one does not have.
std::vector<CatalogEntry> entries_from(std::string_view json) {
  // The parsed catalogue ends with this function while the entries live on, so they must not refer
  // back into it.
  auto parsed = parse_catalog(json);
  if (!parsed) throw std::runtime_error(parsed.error());
  return build_catalog_entries(*parsed);
}

// Shared by every made-up model, so none of them streams, translates or detects a language.
constexpr const char* kCaps =
    R"("capabilities":{"streaming":false,"translate":false,"lang_detect":false})";

// The pieces are pasted in as they are, without escaping. "files" is a list already joined with
// commas and may be empty; "extra" must bring its own leading comma. The languages hold two script
// variants of Chinese on purpose, for the folding check further down.
std::string model(const std::string& id, const std::string& files, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","name":"N","description":"D","languages":["zh-Hans","en","zh-Hant"],)" + kCaps +
         R"(,"files":[)" + files + "]" + extra + "}";
}
std::string file(const std::string& name, const std::string& quant, std::uint64_t size = 1) {
  return R"({"filename":")" + name + R"(","quant":")" + quant + R"(","size_bytes":)" +
         std::to_string(size) + "}";
}

TEST(CatalogEntries, WhisperMediumEntry) {
  const CatalogEntry& e = entry_of("tovik-models/whisper-medium-gguf");
  EXPECT_EQ(e.id, "tovik-models/whisper-medium-gguf/whisper-medium-Q8_0.gguf");
  const auto* hf = std::get_if<HuggingFaceSource>(&e.source);
  ASSERT_TRUE(hf);
  EXPECT_EQ(hf->repo_id, "tovik-models/whisper-medium-gguf");
  // Index 4 because this model is the fifth in the catalogue, matching its rank of 5. The revision
  // is optional there and falls back to "main".
  EXPECT_EQ(hf->revision, CATALOG().models[4].revision.value_or("main"));
  // Divided in 32-bit arithmetic, so bit-identical with the float quotient.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(e.speed_score),
            std::bit_cast<std::uint32_t>(42.0f / 100.0f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(e.accuracy_score), std::bit_cast<std::uint32_t>(0.84f));
  EXPECT_TRUE(e.recommended);
  EXPECT_EQ(e.recommended_rank, 5u);
  EXPECT_EQ(e.engine_type, EngineType::TranscribeCpp);
  EXPECT_EQ(e.metadata.architecture, "whisper");
  EXPECT_EQ(e.metadata.languages->size(), 99u);
  EXPECT_EQ(e.metadata.translate, true);
  EXPECT_EQ(e.metadata.streaming, false);
  EXPECT_EQ(e.metadata.lang_detect, true);
  EXPECT_EQ(e.metadata.unsupported, false);
  // These two stay empty in the metadata.
  EXPECT_FALSE(e.metadata.name);
  EXPECT_FALSE(e.metadata.variant);
  EXPECT_EQ(e.files.size(), 6u);
  EXPECT_EQ(CATALOG_ENTRIES().size(), 69u);
}

// The repository also has a file of the same name under bundle/, so the quant alone does not
// single out one file.
TEST(CatalogEntries, MultitalkerDefaultIsTheTopFolderFile) {
  const CatalogEntry& e = entry_of("tovik-models/multitalker-parakeet-streaming-0.6b-v1-gguf");
  ASSERT_TRUE(e.default_file());
  EXPECT_EQ(e.default_file()->filename, "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
}

// The default is the first file whose quant equals default_quant exactly, and otherwise the first
// file of all. For o/c, "q8_0" is passed over and c-3 is taken; for o/a, F32 matches nothing and
// a-1 is taken.
TEST(CatalogEntries, DefaultFileRule) {
  const auto entries = entries_from(
      R"({"models":[)" +
      model("o/a", file("a-1", "Q4_K_M") + "," + file("a-2", "Q8_0"), R"(,"default_quant":"F32")") +
      "," + model("o/b", file("b-1", "Q4_K_M") + "," + file("b-2", "Q8_0")) + "," +
      model("o/c", file("c-1", "Q4_K_M") + "," + file("c-2", "q8_0") + "," + file("c-3", "Q8_0"),
            R"(,"default_quant":"Q8_0","revision":"abc","speed_score":79,"accuracy_score":90)") +
      "," + model("o/d", "") + "]}");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].default_file()->filename, "a-1");  // names no file
  EXPECT_EQ(entries[1].default_file()->filename, "b-1");  // none given
  EXPECT_EQ(entries[2].default_file()->filename, "c-3");  // case-sensitive match
  EXPECT_EQ(entries[2].id, "o/c/c-3");
  EXPECT_EQ(std::get<HuggingFaceSource>(entries[2].source).revision, "abc");
  // Scores are given out of 100 and stored as fractions: 79 becomes 0.79. A missing score becomes
  // 0.
  EXPECT_EQ(entries[2].speed_score, 0.79f);
  EXPECT_EQ(entries[2].accuracy_score, 0.9f);
  EXPECT_EQ(std::get<HuggingFaceSource>(entries[1].source).revision, "main");
  EXPECT_EQ(entries[1].speed_score, 0.0f);
  EXPECT_EQ(entries[1].accuracy_score, 0.0f);
  // The id is the repository, a slash and the default file's name. Without files the name is empty
  // but the slash stays, and there is no default file to point to.
  EXPECT_EQ(entries[3].id, "o/d/");
  EXPECT_EQ(entries[3].default_file(), nullptr);
}

TEST(CatalogEntries, ConversionOfDefaultOtherAndNoFile) {
  const CatalogEntry& e = entry_of("tovik-models/whisper-medium-gguf");
  // The last three arguments are the partial size and the downloaded and downloading flags, which
  // are passed through unchanged.
  const ModelInfo def = catalog_entry_to_model_info(e, e.default_file(), 5, true, true);
  EXPECT_EQ(def.id, e.id);
  EXPECT_EQ(def.name, "Whisper Medium");
  EXPECT_EQ(def.filename, "whisper-medium-Q8_0.gguf");
  EXPECT_EQ(def.size_mb, bytes_to_mb(e.default_file()->size_bytes));
  EXPECT_EQ(def.partial_size, 5u);
  EXPECT_TRUE(def.is_downloaded);
  EXPECT_TRUE(def.is_downloading);
  EXPECT_TRUE(def.is_recommended);
  EXPECT_TRUE(def.supports_translation);
  EXPECT_TRUE(def.supports_language_detection);
  EXPECT_FALSE(def.supports_streaming);
  EXPECT_TRUE(def.supports_language_selection);
  EXPECT_FALSE(def.is_custom);
  EXPECT_FALSE(def.is_directory);
  EXPECT_EQ(def.source, e.source);
  EXPECT_EQ(def.speed_score, e.speed_score);

  // The next checks need a file that is not the default, hence the assertion on what the first one
  // is.
  const QuantFile& q4 = e.files.front();
  ASSERT_EQ(q4.quant, "Q4_K_M");
  // A file other than the default gets an id from its own name, shows its quant in the display
  // name and loses the recommendation, even though the entry is recommended.
  const ModelInfo other = catalog_entry_to_model_info(e, &q4, 0, false, false);
  EXPECT_EQ(other.id, "tovik-models/whisper-medium-gguf/whisper-medium-Q4_K_M.gguf");
  EXPECT_EQ(other.name, "Whisper Medium (Q4_K_M)");
  EXPECT_FALSE(other.is_recommended);

  // Without a file the entry's own id and its recommendation are kept; only the file name and the
  // size are empty.
  const ModelInfo none = catalog_entry_to_model_info(e, nullptr, 0, false, false);
  EXPECT_EQ(none.id, e.id);
  EXPECT_EQ(none.filename, "");
  EXPECT_EQ(none.size_mb, 0u);
  EXPECT_TRUE(none.is_recommended);

  const auto empty =
      entries_from(R"({"models":[)" + model("o/e", "", R"(,"recommended":true)") + "]}");
  const ModelInfo bare = catalog_entry_to_model_info(empty[0], nullptr, 0, false, false);
  EXPECT_EQ(bare.id, "o/e/");
  EXPECT_EQ(bare.name, "N");
  EXPECT_EQ(bare.filename, "");
  EXPECT_EQ(bare.size_mb, 0u);
  EXPECT_TRUE(bare.is_recommended);
  // Script variants of Chinese fold into one code.
  EXPECT_EQ(bare.supported_languages, (std::vector<std::string>{"zh", "en"}));
  // Two languages are left after the folding, so there is still something to choose.
  EXPECT_TRUE(bare.supports_language_selection);
}

TEST(CatalogEntries, RankIndex) {
  const RankIndex& index = RECOMMENDED_RANKS();
  EXPECT_EQ(index.size(), 10u);
  EXPECT_EQ(catalog_recommended_rank("tovik-models/whisper-medium-gguf/whisper-medium-Q8_0.gguf"),
            5u);
  // 4294967295 is the largest 32-bit unsigned value and means "no rank", so in an ascending sort
  // such models come last. The second file of a ranked model gets it too, because the index holds
  // only the id with the default file.
  EXPECT_EQ(catalog_recommended_rank("tovik-models/whisper-medium-gguf/whisper-medium-Q4_K_M.gguf"),
            4294967295u);
  EXPECT_EQ(catalog_recommended_rank("small"), 4294967295u);
  // Ranks count from 1 and follow the catalogue order: rank 5 is the entry at index 4.
  for (const auto& [id, rank] : index) {
    EXPECT_EQ(CATALOG_ENTRIES()[rank - 1].id, id);
  }
}

// Two entries with the same id behave differently by path. The searches stop at the first match,
// while the index is filled in order and the later rank, 7, replaces 3.
TEST(CatalogEntries, DuplicateIdsEarlierFoundLaterRankWins) {
  const auto entries = entries_from(
      R"({"models":[)" + model("o/x", file("x-Q8_0.gguf", "Q8_0"), R"(,"recommended_rank":3)") +
      "," + model("o/x", file("x-Q8_0.gguf", "Q8_0"), R"(,"recommended_rank":7)") + "]}");
  ASSERT_EQ(entries.size(), 2u);
  const auto by_name = find_catalog_file_by_name(entries, "x-Q8_0.gguf");
  ASSERT_TRUE(by_name);
  // Compares addresses, because the two entries cannot be told apart by id. The match points into
  // the list, which must outlive it.
  EXPECT_EQ(by_name->entry, &entries[0]);
  const auto by_hub = find_catalog_file_by_hub(entries, "o/x", "x-Q8_0.gguf");
  ASSERT_TRUE(by_hub);
  EXPECT_EQ(by_hub->entry, &entries[0]);
  EXPECT_EQ(build_recommended_rank_index(entries).at("o/x/x-Q8_0.gguf"), 7u);
}

// The folder is part of the file name, so a bare name does not find a file inside bundle/. The
// same holds the other way round for the real pair below: one entry, two different files.
TEST(CatalogSearches, ByNameMatchesWholeFileName) {
  const auto entries =
      entries_from(R"({"models":[)" + model("o/b", file("bundle/b-Q8_0.gguf", "Q8_0")) + "]}");
  EXPECT_FALSE(find_catalog_file_by_name(entries, "b-Q8_0.gguf"));
  EXPECT_TRUE(find_catalog_file_by_name(entries, "bundle/b-Q8_0.gguf"));

  const auto top = find_catalog_file_by_name("multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->file->filename, "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  const auto bundled =
      find_catalog_file_by_name("bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  ASSERT_TRUE(bundled);
  EXPECT_EQ(bundled->entry, top->entry);
  EXPECT_NE(bundled->file, top->file);
  // The extension is required as well; there is no match on a prefix.
  EXPECT_FALSE(find_catalog_file_by_name("whisper-medium-Q8_0"));
}

// The search goes on when an entry has the right repository but not the file: the first o/r has
// only a.gguf, so the second one is found. Letter case counts in the repository name.
TEST(CatalogSearches, ByHubPassesOverRepoWithoutTheFile) {
  const auto entries = entries_from(R"({"models":[)" + model("o/r", file("a.gguf", "Q8_0")) + "," +
                                    model("o/r", file("b.gguf", "Q8_0")) + "]}");
  const auto match = find_catalog_file_by_hub(entries, "o/r", "b.gguf");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->entry, &entries[1]);
  EXPECT_FALSE(find_catalog_file_by_hub(entries, "o/R", "b.gguf"));
  EXPECT_FALSE(find_catalog_file_by_hub(entries, "o/q", "b.gguf"));

  const auto real =
      find_catalog_file_by_hub("tovik-models/whisper-medium-gguf", "whisper-medium-F32.gguf");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->file->quant, "F32");
}

// True needs both a file known to the catalogue under that repository and a default that is some
// other file; unknown pairs give false. The Cohere rows show that the default comes from the entry
// and is not fixed to Q8_0: there Q5_K_M is the default and Q8_0 is not.
TEST(CatalogSearches, NonDefaultQuant) {
  struct Case {
    const char* repo;
    const char* file;
    bool expected;
  };
  const Case cases[] = {
      {"tovik-models/whisper-medium-gguf", "whisper-medium-Q4_K_M.gguf", true},
      {"tovik-models/whisper-medium-gguf", "whisper-medium-Q8_0.gguf", false},
      {"tovik-models/whisper-medium-gguf", "whisper-small-Q4_K_M.gguf", false},
      {"tovik-models/nope-gguf", "whisper-medium-Q4_K_M.gguf", false},
      {"tovik-models/multitalker-parakeet-streaming-0.6b-v1-gguf",
       "bundle/multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf", true},
      {"tovik-models/cohere-transcribe-03-2026-gguf", "cohere-transcribe-03-2026-Q5_K_M.gguf",
       false},
      {"tovik-models/cohere-transcribe-03-2026-gguf", "cohere-transcribe-03-2026-Q8_0.gguf", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_non_default_catalog_quant(c.repo, c.file), c.expected) << c.repo << " " << c.file;
  }
}

}  // namespace
}  // namespace murvelle::catalog
