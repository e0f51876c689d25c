// Where a load finds a model's files, on a real model registry in a temporary data folder.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "managers/transcription/model_manager_directory.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::transcription {
namespace {

namespace fs = std::filesystem;
using managers::model::ModelManager;

// Each test runs on a fresh registry whose root, hub cache and models folder all sit under one
// temporary path.
class ModelPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    fs::create_directories(root_ / "hf");
    // HF_HOME is process-wide, so it is set before the registry exists and cleared in TearDown;
    // otherwise a hub lookup could find files in the cache of whoever runs the tests.
    setenv("HF_HOME", (root_ / "hf").c_str(), 1);  // an empty hub cache
    shell_ = platform::FakeShell::create(root_);
    auto created = ModelManager::create(shell_);
    ASSERT_TRUE(created) << created.error();
    models_ = *created;
    fs::create_directories(models_->models_dir());
  }
  void TearDown() override { unsetenv("HF_HOME"); }
  // Registers a record only and creates nothing on disk. The id doubles as the file name: "url"
  // expects url.bin for a file model, while "dir" expects a folder named dir.
  void add(const std::string& id, catalog::ModelSource source, bool directory, bool downloaded = true,
           bool downloading = false) {
    catalog::ModelInfo m;
    m.id = id;
    m.name = id;
    m.filename = id + (directory ? "" : ".bin");
    m.source = std::move(source);
    m.is_directory = directory;
    m.is_downloaded = downloaded;
    m.is_downloading = downloading;
    models_->insert_or_replace(std::move(m));
  }
  fs::path in_models(const std::string& name) const { return models_->models_dir() / name; }
  // The temporary stream closes at the end of the statement, so the one-byte file is complete
  // before the caller goes on.
  void touch(const std::string& name) const { std::ofstream(in_models(name)) << "x"; }

  murvelle::testing::AppTempDir temp_{"murvelle_tm_paths"};
  fs::path root_;
  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<ModelManager> models_;
};

TEST_F(ModelPathTest, RefusesIncompleteOrUnavailableModels) {
  add("url", catalog::UrlSource{"https://example.invalid/u.bin", std::nullopt}, false);
  touch("url.bin");
  // The finished file is present as well, yet the lookup must refuse: a partial beside it marks
  // the model as incomplete.
  touch("url.bin.partial");
  add("dir", catalog::LocalSource{}, true);
  fs::create_directories(in_models("dir"));
  touch("dir.partial");
  add("link", catalog::LocalSource{}, true);
  // The link has no partial of its own and its target exists, but a symlink does not count as a
  // complete model directory.
  fs::create_directory_symlink(in_models("dir"), in_models("link"));
  add("away", catalog::LocalSource{}, false, false);
  // Marked both downloaded and downloading; the expected message shows that the running download
  // decides.
  add("busy", catalog::LocalSource{}, false, true, true);
  const std::pair<const char*, const char*> cases[] = {
      {"url", "Complete model file not found: url"},
      {"dir", "Complete model directory not found: dir"},
      {"link", "Complete model directory not found: link"},
      {"away", "Model not available: away"},
      {"busy", "Model is currently downloading: busy"},
      {"nope", "Model not found: nope"},
  };
  for (const auto& [id, message] : cases) {
    auto r = resolve_model_path(*models_, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), message);
  }
  // The same folder resolves once its sibling partial is gone, so that marker alone caused the
  // refusal.
  fs::remove(in_models("dir.partial"));
  EXPECT_EQ(resolve_model_path(*models_, "dir").value_or(""), in_models("dir"));
}

TEST_F(ModelPathTest, HubModelInTheModelsFolderLoadsAndLosesItsStalePartial) {
  add("hub", catalog::HuggingFaceSource{"org/model", "v2"}, false);
  auto missing = resolve_model_path(*models_, "hub");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Complete model file not found in HF cache or models dir: hub");
  touch("hub.bin");
  touch("hub.bin.partial");
  {
    // A running download still writes its partial file: it stays.
    std::lock_guard lock(models_->active_downloads()->mutex);
    // Indexing inserts the entry, and its presence is what protects the partial, since the
    // record's own downloading flag stays false. The block releases the mutex before the lookup
    // runs on this thread.
    models_->active_downloads()->tokens["hub"];
  }
  EXPECT_TRUE(resolve_model_path(*models_, "hub"));
  EXPECT_TRUE(fs::exists(in_models("hub.bin.partial")));
  {
    std::lock_guard lock(models_->active_downloads()->mutex);
    models_->active_downloads()->tokens.clear();
  }
  auto directory = model_directory(models_);
  // This lookup goes through the directory adapter, and it is the call that deletes the stale
  // partial checked next.
  EXPECT_EQ(directory->resolve_model_path("hub").value_or(""), in_models("hub.bin"));
  EXPECT_FALSE(fs::exists(in_models("hub.bin.partial")));
  EXPECT_EQ(directory->get_model_info("hub")->name, "hub");
}

}  // namespace
}  // namespace murvelle::transcription
