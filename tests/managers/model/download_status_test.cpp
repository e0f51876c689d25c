/*
 * Checks how update_download_status brings the registry's records in line with the disk. The tests
 * lay out files in the models folder or the hub cache, insert matching records, run one pass and
 * read the records back through state(). Downloads and extractions under way are imitated by
 * entries in the manager's shared sets, since the pass must leave their files alone. The order
 * matters: files, records and entries have to be in place before the pass runs.
 */
#include "catalog/catalog.hpp"
#include "lib/log_capture.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;

// Holds one manager per test. A failed ASSERT in SetUp keeps the test body from running, so the
// tests can use manager_ without checking it.
class ModelDownloadStatus : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = make_manager();
    ASSERT_TRUE(manager_);
  }
  // Dereferences the lookup unchecked, so the id must be registered; use get_model_info where a
  // record may be gone.
  ModelInfo state(const std::string& id) { return *manager_->get_model_info(id); }
  // Only registers a stop source under the id, taking the mutex that guards the map; no transfer
  // starts. That entry is what makes the manager regard the model as downloading.
  void start_download(const std::string& id) {
    std::lock_guard lock(manager_->active_downloads()->mutex);
    manager_->active_downloads()->tokens.emplace(id, std::stop_source());
  }
  std::shared_ptr<ModelManager> manager_;
};

TEST_F(ModelDownloadStatus, HubModels) {
  using catalog::HuggingFaceSource;
  // Revision is a commit the cache does not have, but "main" holds the file.
  add_hub_file(hub(), "models--org--a", "c1", "a.gguf");
  // refs/main names c1 and snapshots/c1/a.gguf exists, so the model is found although nothing is
  // cached for "deadbeef".
  manager_->insert_or_replace(file_model("a", "a.gguf", HuggingFaceSource{"org/a", "deadbeef"}));
  // Cache misses; the file lies in the models folder.
  write_file(models() / "b.gguf");
  manager_->insert_or_replace(file_model("b", "b.gguf", HuggingFaceSource{"org/b", "main"}));
  // Cache misses and nothing in the models folder, but a partial download.
  write_file(models() / "c.gguf.partial", 1048576);
  manager_->insert_or_replace(file_model("c", "c.gguf", HuggingFaceSource{"org/c", "main"}));
  // The ref ends in a line break, as other tools write it.
  add_hub_file(hub(), "models--org--d", "c4", "d.gguf", "main", "c4\n");
  // The line break has to be stripped from the ref; otherwise the lookup would go to a folder
  // named "c4" plus a newline instead of snapshots/c4.
  manager_->insert_or_replace(file_model("d", "d.gguf", HuggingFaceSource{"org/d", "main"}));

  manager_->update_download_status();
  EXPECT_TRUE(state("a").is_downloaded);
  EXPECT_TRUE(state("b").is_downloaded);
  EXPECT_FALSE(state("c").is_downloaded);
  EXPECT_EQ(state("c").partial_size, 1048576u);
  EXPECT_TRUE(state("d").is_downloaded);
}

// The kind check works one way only: a folder satisfies a record for a file, but a plain file does
// not satisfy a record for a directory. The partial size is reported on its own, even next to a
// complete file.
TEST_F(ModelDownloadStatus, FileAndDirectoryModels) {
  fs::create_directories(models() / "folder.bin");
  manager_->insert_or_replace(file_model("folder-as-file", "folder.bin"));
  write_file(models() / "plain");
  auto dir_model = file_model("file-as-dir", "plain");
  dir_model.is_directory = true;
  manager_->insert_or_replace(dir_model);
  write_file(models() / "both.bin");
  write_file(models() / "both.bin.partial", 1048576);
  manager_->insert_or_replace(file_model("both", "both.bin"));
  // Starts with values that nothing on disk supports, to show that the pass resets them and does
  // not only add what it finds.
  auto stale = file_model("stale", "gone.bin");
  stale.is_downloaded = true;
  stale.partial_size = 9;
  manager_->insert_or_replace(stale);

  manager_->update_download_status();
  EXPECT_TRUE(state("folder-as-file").is_downloaded);
  EXPECT_FALSE(state("file-as-dir").is_downloaded);
  EXPECT_TRUE(state("both").is_downloaded);
  EXPECT_EQ(state("both").partial_size, 1048576u);
  EXPECT_FALSE(state("stale").is_downloaded);
  EXPECT_EQ(state("stale").partial_size, 0u);
}

// A leftover ".extracting" folder is deleted only if its model is neither being unpacked nor
// downloaded. Either entry alone is enough to protect it.
TEST_F(ModelDownloadStatus, InterruptedExtractions) {
  struct Case {
    const char* id;
    bool extracting;
    bool downloading;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"left-over", false, false, true},
      {"unpacking", true, false, false},
      {"downloading", false, true, false},
  };
  for (const auto& c : cases) {
    auto model = file_model(c.id, std::string(c.id) + "-dir");
    model.is_directory = true;
    manager_->insert_or_replace(model);
    // For "left-over" this creates left-over-dir.extracting/part.onnx, a folder with content, so
    // the cleanup has to delete recursively.
    write_file(models() / (model.filename + ".extracting") / "part.onnx");
    if (c.extracting) manager_->extracting_models()->ids.insert(c.id);
    if (c.downloading) start_download(c.id);
  }
  ::murvelle::testing::LogCapture log;
  manager_->update_download_status();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(fs::exists(models() / (std::string(c.id) + "-dir.extracting")), !c.removed);
    // The warning must name the removed model and must not appear for the two protected ones.
    EXPECT_EQ(log.contains("[murvelle_lib::managers::model][WARN] Cleaning up interrupted "
                           "extraction for model: " + std::string(c.id)),
              c.removed);
  }
}

TEST_F(ModelDownloadStatus, RunningDownloadKeepsItsState) {
  write_file(models() / "live.bin.partial", 4096);
  manager_->insert_or_replace(file_model("live", "live.bin"));
  manager_->insert_or_replace(file_model("idle", "idle.bin"));
  start_download("live");
  // Sets the flag without a token, as if a download had ended without clearing it. The pass takes
  // the token map as the truth, so "idle" loses the flag while "live" has it.
  manager_->update_model("idle", [](ModelInfo& m) { m.is_downloading = true; });

  manager_->update_download_status();
  EXPECT_TRUE(state("live").is_downloading);
  EXPECT_EQ(state("live").partial_size, 4096u);
  EXPECT_FALSE(state("idle").is_downloading);
  EXPECT_TRUE(fs::exists(models() / "live.bin.partial"));
}

TEST_F(ModelDownloadStatus, VanishedNonDefaultQuantisations) {
  const catalog::CatalogEntry* entry = nullptr;
  const catalog::QuantFile* other = nullptr;
  // Takes the first file in the catalogue that is not its entry's default. The pointers are used
  // after the loop, so they rely on the catalogue staying in place.
  for (const auto& e : catalog::CATALOG_ENTRIES())
    for (const auto& f : e.files)
      if (!other && &f != e.default_file() && catalog::is_non_default_catalog_quant(e.repo_id(), f.filename)) {
        entry = &e;
        other = &f;
      }
  if (!other) GTEST_SKIP() << "the catalogue has no model with a second quantisation";

  auto gone = catalog::catalog_entry_to_model_info(*entry, other, 0, true, false);
  manager_->insert_or_replace(gone);
  manager_->update_download_status();
  // With no file and no download the record of an extra quantisation disappears altogether, while
  // the entry's default record stays listed as not downloaded.
  EXPECT_FALSE(manager_->get_model_info(gone.id));
  auto def = manager_->get_model_info(entry->id);
  ASSERT_TRUE(def);
  EXPECT_FALSE(def->is_downloaded);

  manager_->insert_or_replace(gone);
  // The same record with a running download must survive, since its file is naturally not there
  // yet.
  start_download(gone.id);
  manager_->update_download_status();
  EXPECT_TRUE(manager_->get_model_info(gone.id));
}

}  // namespace
}  // namespace murvelle::managers::model
