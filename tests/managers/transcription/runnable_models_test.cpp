// Which models the registry calls runnable, from what the speech library answers.
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "managers/model/model_fixtures.hpp"
#include "managers/transcription/fake_library.hpp"
#include "managers/transcription/model_manager_directory.hpp"

namespace murvelle::transcription {
namespace {

namespace fs = std::filesystem;
using managers::model::ModelManager;
using managers::model::ModelManagerOptions;

class RunnableModels : public managers::model::testing::ManagerTest {
 protected:
  std::shared_ptr<ModelManager> manager_with(LibraryPtr library) {
    ModelManagerOptions options;
    options.resource_dir = root_ / "res";
    options.runs_architecture = library_architecture_query(std::move(library));
    auto made = ModelManager::create(shell_, options);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }
  LibraryPtr fake_library() {
    auto opened = TranscribeLibrary::open(MURVELLE_FAKE_LIBRARY);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  }
  // The id of the first catalogue entry of the architecture.
  static std::string catalog_id(const std::string& architecture) {
    for (const auto& entry : catalog::CATALOG_ENTRIES())
      if (entry.metadata.architecture == architecture) return entry.id;
    ADD_FAILURE() << "no catalogue entry of " << architecture;
    return {};
  }
  static bool runnable(const ModelManager& manager, const std::string& id) {
    auto info = manager.get_model_info(id);
    EXPECT_TRUE(info) << id;
    return info && info->runnable;
  }
};

TEST_F(RunnableModels, FollowTheLibrarysAnswerPerArchitecture) {
  test::FakeEnv runs("RUNS", "parakeet,gigaam");
  managers::model::testing::write_gguf(models() / "own-parakeet.gguf",
                                       {{"general.architecture", managers::model::testing::GgufString{"parakeet"}}});
  managers::model::testing::write_gguf(models() / "own-qwen.gguf",
                                       {{"general.architecture", managers::model::testing::GgufString{"qwen3_asr"}}});
  auto manager = manager_with(fake_library());
  ASSERT_TRUE(manager);

  struct Case {
    std::string id;
    bool runnable;
  };
  const Case cases[] = {
      {catalog_id("parakeet"), true},    // catalogue GGUF of an architecture the library runs
      {catalog_id("whisper"), false},    // and of one it does not
      {"small", false},                  // a GGML Whisper file is a whisper model
      {"own-parakeet", true},            // a file placed by hand, read for its architecture
      {"own-qwen", false},
      {"parakeet-tdt-0.6b-v3", true},    // ONNX families run on their own engines
      {"moonshine-base", true},
  };
  for (const auto& c : cases) EXPECT_EQ(runnable(*manager, c.id), c.runnable) << c.id;

  // The listing carries the same flag as the single look-up.
  for (const auto& m : manager->get_available_models())
    EXPECT_EQ(m.runnable, manager->get_model_info(m.id)->runnable) << m.id;
}

TEST_F(RunnableModels, NoLibraryOrOneThatRunsNothingLeavesOnlyTheOnnxFamilies) {
  test::FakeEnv runs("RUNS", "");
  for (auto library : {LibraryPtr{}, fake_library()}) {
    auto manager = manager_with(library);
    ASSERT_TRUE(manager);
    for (const auto& m : manager->get_available_models())
      EXPECT_EQ(m.runnable, m.engine_type != catalog::EngineType::TranscribeCpp) << m.id;
  }
}

TEST_F(RunnableModels, AutoSelectionPrefersAModelThisBuildRuns) {
  set_selection("", true);
  // A GGML Whisper file sorts before Moonshine in the listing but cannot run here.
  managers::model::testing::write_file(models() / "ggml-large-v3-q5_0.bin");
  managers::model::testing::write_file(models() / "moonshine-base" / "encoder_model.onnx");
  auto manager = manager_with(nullptr);
  ASSERT_TRUE(manager);
  const auto list = manager->get_available_models();
  const auto large = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "large"; });
  const auto moon = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "moonshine-base"; });
  ASSERT_NE(large, list.end());
  ASSERT_NE(moon, list.end());
  ASSERT_TRUE(large->is_downloaded);
  ASSERT_TRUE(moon->is_downloaded);
  EXPECT_EQ(selected(), "moonshine-base");
}

}  // namespace
}  // namespace murvelle::transcription
