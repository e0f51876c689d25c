/*
 * Checks how a model registry is filled from two places on disk, a plain models folder and a
 * Hugging Face cache. Each fixture lays out files below a temporary root; its discover helper
 * takes a registry by value and returns the filled copy, so a test can compare before and after. A
 * registry is reduced to its sorted ids where only the set of finds matters. The tests on
 * quantisations draw on the real catalogue and skip themselves when it has no suitable model.
 */
#include <algorithm>

#include "catalog/catalog.hpp"
#include "lib/log_capture.hpp"
#include "hub/hub_cache.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;
using catalog::GgufMetadata;

class ModelsFolderDiscovery : public TempRoot {
 protected:
  // Only names the folder. The test for a missing folder relies on nothing having created it
  // beforehand.
  fs::path dir() const { return root_ / "models"; }
  // Fills its own copy, so the caller's registry stays as it was. The check is an EXPECT because
  // ASSERT needs a function returning void; after a failure the test goes on with whatever the
  // registry holds.
  Registry discover(Registry registry = {}) {
    auto done = ModelManager::discover_local_models(dir(), registry);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return registry;
  }
};

std::vector<std::string> keys(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& [id, info] : r) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// Underscores and hyphens separate words, runs of them count once and those at the ends vanish. A
// dot does not separate, so my_model--large.q8 becomes three words and the last keeps its .q8.
TEST(ModelDisplayName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my_model--large.q8", "My Model Large.q8"},
      {"my__model--large", "My Model Large"},
      {"\xC3\x9F" "ig-model", "SSig Model"},      // sharp s upper-cases to two letters
      {"_lead-and-trail_", "Lead And Trail"},
      {"a\xE2\x80\x83" "b", "A B"},                // an em space separates words too
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // only the first letter changes
      {"x", "X"},
  };
  for (const auto& [stem, name] : cases) EXPECT_EQ(display_name_from_stem(stem), name) << stem;
}

TEST_F(ModelsFolderDiscovery, MissingFolderAddsNothingAndFileFolderFails) {
  EXPECT_TRUE(discover().empty());
  write_file(dir());
  Registry registry;
  // Called directly, since the discover helper would itself fail the test when an error comes
  // back.
  EXPECT_FALSE(ModelManager::discover_local_models(dir(), registry));
  EXPECT_TRUE(registry.empty());
}

TEST_F(ModelsFolderDiscovery, OnlyLowerCaseModelFilesAtTheTopAreCandidates) {
  for (const char* name : {"Model.GGUF", ".hidden.gguf", "abc", "notes.txt", "a.bin", "b.gguf",
                           "x.bin.partial", ".bin"})
    write_file(dir() / name);
  // Neither a folder with a model suffix nor the model file inside it counts: only the top level
  // is searched, and only for files.
  fs::create_directories(dir() / "x.gguf");
  write_file(dir() / "x.gguf" / "inner.gguf");
  write_file(root_ / "elsewhere" / "target.data");
  // A link to a regular file is accepted, and the id comes from the link's own name, so
  // target.data turns up as linked. The next two links, to a folder and to a path that does not
  // exist, are passed over.
  fs::create_symlink(root_ / "elsewhere" / "target.data", dir() / "linked.bin");
  fs::create_symlink(root_ / "elsewhere", dir() / "folder-link.bin");
  fs::create_symlink(root_ / "missing", dir() / "dangling.bin");

  EXPECT_EQ(keys(discover()), (std::vector<std::string>{"a", "b", "linked"}));
}

TEST_F(ModelsFolderDiscovery, CustomRecordFromBinFile) {
  // The size is reported in whole MiB, rounded down: 3145733 bytes / 1048576 gives 3, and the 5
  // extra bytes are lost.
  write_file(dir() / "my_model-v2.bin", 3 * 1048576 + 5);
  ::murvelle::testing::LogCapture log;
  // The log capture has to exist before this call, because the message checked at the end is
  // written during discovery.
  auto registry = discover();
  ASSERT_TRUE(registry.contains("my_model-v2"));
  // Fields not set here are expected to keep their defaults, as the two records are compared as a
  // whole.
  ModelInfo expected;
  expected.id = "my_model-v2";
  expected.name = "My Model V2";
  expected.description = "Not officially supported";
  expected.filename = "my_model-v2.bin";
  expected.source = catalog::LocalSource{};
  expected.size_mb = 3;
  expected.is_downloaded = true;
  expected.is_custom = true;
  expected.engine_type = catalog::EngineType::TranscribeCpp;
  EXPECT_EQ(registry.at("my_model-v2"), expected);
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::model][INFO] Discovered custom transcribe-cpp "
                           "model: my_model-v2 (my_model-v2.bin, 3 MB, streaming=false)"));
}

TEST_F(ModelsFolderDiscovery, GgufMetadataTable) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, GgufValue>> kv;  // empty: not a GGUF file at all
    std::string name;
    std::vector<std::string> languages;
    bool selection, streaming, translate, detect;
  };
  // The tags zh-Hans and zh-Hant both shorten to zh and the duplicate is dropped with the order
  // kept, so three tags leave two languages. Selection is on for those two, but off for a single
  // language or none. A capability stored as the byte 1 counts as true, just like a bool. A blank
  // general.name, or a file that is not GGUF, falls back to the name made from the file stem.
  const std::vector<Case> cases = {
      {"fancy.gguf", {{"general.name", GgufString{"  Fancy  "}}}, "Fancy", {}, false, false, false, false},
      {"blank_name.gguf", {{"general.name", GgufString{"   "}}}, "Blank Name", {}, false, false, false, false},
      {"langs.gguf",
       {{"general.languages", GgufStrings{{"zh-Hans", "zh-Hant", "en"}}},
        {"stt.capability.streaming", true},
        {"stt.capability.translate", std::uint8_t{1}},
        {"stt.capability.lang_detect", false}},
       "Langs", {"zh", "en"}, true, true, true, false},
      {"one-lang.gguf", {{"general.languages", GgufStrings{{"de"}}}}, "One Lang", {"de"}, false, false, false, false},
      {"not-gguf.gguf", {}, "Not Gguf", {}, false, false, false, false},
  };
  for (const auto& c : cases) {
    if (c.kv.empty()) write_file(dir() / c.file, 100);
    else write_gguf(dir() / c.file, c.kv);
  }
  auto registry = discover();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string stem(c.file);
    // Cuts off the five characters of .gguf, the ending of each file in the table: langs.gguf
    // gives the id langs.
    stem.resize(stem.size() - 5);
    ASSERT_TRUE(registry.contains(stem));
    const auto& info = registry.at(stem);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.supported_languages, c.languages);
    EXPECT_EQ(info.supports_language_selection, c.selection);
    EXPECT_EQ(info.supports_streaming, c.streaming);
    EXPECT_EQ(info.supports_translation, c.translate);
    EXPECT_EQ(info.supports_language_detection, c.detect);
    EXPECT_TRUE(info.is_custom);
    EXPECT_TRUE(info.is_downloaded);
  }
}

TEST_F(ModelsFolderDiscovery, KnownIdsAndNamesAreLeftAlone) {
  // Both files have the stem x and so compete for the same id. One record results, and since
  // either file may be met first, the check further down accepts both names.
  write_file(dir() / "x.bin");
  write_file(dir() / "x.gguf");
  write_file(dir() / "small.bin");
  write_file(dir() / "taken.gguf");
  Registry registry;
  // Shares only its id with small.bin. The other file name and engine make it visible if discovery
  // were to overwrite the record.
  auto existing = file_model("small", "elsewhere.bin");
  existing.engine_type = catalog::EngineType::Parakeet;
  registry.emplace("small", existing);
  // The reverse case: the id is different but the file name is already claimed, so no record
  // called taken may appear.
  registry.emplace("known", file_model("known", "taken.gguf"));

  registry = discover(std::move(registry));
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"known", "small", "x"}));
  EXPECT_EQ(registry.at("small"), existing);
  const auto& x = registry.at("x").filename;
  EXPECT_TRUE(x == "x.bin" || x == "x.gguf");

  // A second pass (a rescan) finds nothing new.
  const Registry before = registry;
  EXPECT_EQ(discover(registry), before);
}

// A catalogue model with a default file and another top-level quantisation, if any.
std::optional<std::pair<const catalog::CatalogEntry*, const catalog::QuantFile*>> other_quant() {
  for (const auto& entry : catalog::CATALOG_ENTRIES()) {
    // Can be null for an entry without a default file, which is why the condition below tests it
    // first.
    const auto* def = entry.default_file();
    // Names with a slash are left out because the tests place both files directly in one folder.
    // The look-up by name must lead back to this very object, compared by address; otherwise the
    // name would be credited to another catalogue file. The returned pointers refer into the
    // catalogue list and are valid only as long as it is.
    for (const auto& file : entry.files)
      if (def && &file != def && file.filename.find('/') == std::string::npos &&
          def->filename.find('/') == std::string::npos &&
          catalog::find_catalog_file_by_name(file.filename)->file == &file)
        return std::pair{&entry, &file};
  }
  return std::nullopt;
}

// Gives one record per catalogue id, built from the entry's default file. If two entries shared an
// id, try_emplace would keep the first.
Registry seeded_catalog() {
  Registry registry;
  for (const auto& entry : catalog::CATALOG_ENTRIES())
    registry.try_emplace(entry.id, catalog::catalog_entry_to_model_info(entry, entry.default_file(), 0, false, false));
  return registry;
}

TEST_F(ModelsFolderDiscovery, CatalogueQuantisations) {
  auto found = other_quant();
  if (!found) GTEST_SKIP() << "the catalogue has no model with a second quantisation";
  const auto& [entry, quant] = *found;
  write_file(dir() / entry->default_file()->filename);
  write_file(dir() / quant->filename);

  Registry seeded = seeded_catalog();
  auto registry = discover(seeded);
  // Two files lie in the folder but only one record is added: the default file belongs to a record
  // that was seeded already, while the other quantisation needs an id of its own.
  EXPECT_EQ(registry.size(), seeded.size() + 1);
  const std::string id = entry->repo_id() + "/" + quant->filename;
  ASSERT_TRUE(registry.contains(id));
  const auto& info = registry.at(id);
  // The extra record takes its name from the catalogue, with the quantisation in brackets, and not
  // from the file stem as a custom model would.
  EXPECT_EQ(info.name, entry->name + " (" + quant->quant + ")");
  EXPECT_TRUE(info.is_downloaded);
  EXPECT_FALSE(info.is_recommended);
  EXPECT_FALSE(info.is_custom);
  EXPECT_EQ(info.filename, quant->filename);
}

class HubCacheDiscovery : public TempRoot {
 protected:
  Registry discover(Registry registry = {}) {
    ModelManager::discover_hf_cache_models(registry);
    return registry;
  }
  void add_gguf(const std::string& folder, const std::string& file, const std::string& arch,
                const std::string& ref = "main", const std::string& ref_text = {},
                const std::string& commit = "c0ffee") {
    add_hub_file(hub(), folder, commit, file, ref, ref_text);
    // The blob is written after add_hub_file has laid out the repository, so that real GGUF
    // content ends up at this path.
    const std::string blob = "blob-" + commit + "-" + file;
    std::vector<std::pair<std::string, GgufValue>> kv;
    // An empty arch leaves the key out altogether, which still gives a GGUF file, only one that
    // names no architecture.
    if (!arch.empty()) kv.push_back({"general.architecture", GgufString{arch}});
    write_gguf(hub() / folder / "blobs" / blob, kv);
  }
};

TEST_F(HubCacheDiscovery, NoCacheAddsNothing) { EXPECT_TRUE(discover().empty()); }

TEST_F(HubCacheDiscovery, RepositoriesRefsAndFiles) {
  // Each double hyphen after the models prefix stands for a slash, so this folder is the
  // repository a/b/c. Of its four files, the upper-case suffix and the unfinished .part are not
  // accepted.
  add_gguf("models--a--b--c", "model.gguf", "whisper");
  add_gguf("models--a--b--c", "model.GGUF", "whisper");
  add_gguf("models--a--b--c", "model.gguf.part", "whisper");
  add_gguf("models--a--b--c", "twice.gguf.gguf", "whisper");
  // A ref other than main is followed too, and its name is recorded in the source of the model.
  add_gguf("models--org--release", "r.gguf", "parakeet", "release");
  // Llama is not an accepted architecture. Further down, folders without the models prefix are not
  // taken for repositories, and a file in a subfolder of the snapshot is not listed.
  add_gguf("models--org--llama", "l.gguf", "llama");
  add_gguf("models--org--noarch", "n.gguf", "");
  add_gguf("datasets--a--b", "d.gguf", "whisper");
  add_gguf(".locks", "k.gguf", "whisper");
  add_gguf("models--org--nested", "sub/deep.gguf", "whisper");

  ::murvelle::testing::LogCapture log;
  auto registry = discover();
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"a/b/c/model.gguf", "a/b/c/twice.gguf.gguf",
                                                      "org/release/r.gguf"}));
  const auto& model = registry.at("a/b/c/model.gguf");
  // The stem is used as it stands, without the capitals that a file in the models folder would
  // get.
  EXPECT_EQ(model.name, "model");
  EXPECT_EQ(model.description, "From Hugging Face cache: a/b/c");
  EXPECT_EQ(model.filename, "model.gguf");
  EXPECT_EQ(model.source, catalog::ModelSource(catalog::HuggingFaceSource{"a/b/c", "main"}));
  EXPECT_TRUE(model.is_downloaded);
  EXPECT_FALSE(model.is_custom);
  EXPECT_EQ(model.engine_type, catalog::EngineType::TranscribeCpp);
  // The name loses both suffixes, while the id keeps the complete file name.
  EXPECT_EQ(registry.at("a/b/c/twice.gguf.gguf").name, "twice");
  EXPECT_EQ(registry.at("org/release/r.gguf").source,
            catalog::ModelSource(catalog::HuggingFaceSource{"org/release", "release"}));
  EXPECT_TRUE(log.contains("[murvelle_lib::managers::model][INFO] Discovered HF cache model: "
                           "a/b/c/model.gguf (a/b/c)"));
}

TEST_F(HubCacheDiscovery, FoundModelsResolveTheSameWay) {
  add_gguf("models--org--nl", "m.gguf", "whisper", "main", "c0ffee\n");
  // This ref holds a path that climbs into the snapshot of org/nl instead of a commit. If it were
  // followed, m.gguf would be listed a second time as org/evil/m.gguf.
  add_gguf("models--org--evil", "e.gguf", "whisper", "main", "../../models--org--nl/snapshots/c0ffee");
  auto registry = discover();
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"org/nl/m.gguf"}));
  // What discovery found through a ref with a line break is also found by the look-up.
  EXPECT_TRUE(resolve_hf_cache_path("org/nl", "m.gguf", "main"));
  EXPECT_FALSE(resolve_hf_cache_path("org/evil", "e.gguf", "main"));
}

TEST_F(HubCacheDiscovery, KnownPairsAndIdsAreLeftAlone) {
  add_gguf("models--org--m", "known.gguf", "whisper");
  add_gguf("models--org--m", "taken.gguf", "whisper");
  Registry registry;
  // The ref is dev while the cached file hangs on main. Repository and file name alone decide that
  // the model is known.
  registry.emplace("hub-known", file_model("hub-known", "known.gguf", catalog::HuggingFaceSource{"org/m", "dev"}));
  // Here the id is what blocks the find, although the record points to a different file.
  registry.emplace("org/m/taken.gguf", file_model("org/m/taken.gguf", "elsewhere.gguf"));
  const Registry before = registry;
  EXPECT_EQ(discover(registry), before);
}

TEST_F(HubCacheDiscovery, CatalogueQuantisations) {
  auto found = other_quant();
  if (!found) GTEST_SKIP() << "the catalogue has no model with a second quantisation";
  const auto& [entry, quant] = *found;
  const std::string folder = HubRepo{entry->repo_id()}.folder_name("").string();
  add_gguf(folder, entry->default_file()->filename, "");
  add_gguf(folder, quant->filename, "");

  Registry seeded = seeded_catalog();
  auto registry = discover(seeded);
  EXPECT_EQ(registry.size(), seeded.size() + 1);
  const std::string id = entry->repo_id() + "/" + quant->filename;
  ASSERT_TRUE(registry.contains(id));
  // The record must equal the one the catalogue builds for this file, so discovery may not add
  // anything particular to the cache.
  EXPECT_EQ(registry.at(id), catalog::catalog_entry_to_model_info(*entry, quant, 0, true, false));
}

}  // namespace
}  // namespace murvelle::managers::model
