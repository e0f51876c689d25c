/*
 * Builds managers over prepared folders and checks what start-up leaves behind: the registry, the
 * files on disk, the selection and the log. Start-up copies a bundled model, moves the old GigaAM
 * file into a folder, seeds the catalogue, discovers custom and hub models and picks a selection.
 * Log captures are opened before the manager is built, because these messages are written during
 * construction. Where a test builds several managers they share one models folder, so each block
 * starts from the disk state the block before it left.
 */
#include <algorithm>
#include <fstream>
#include <iterator>

#include "catalog/catalog.hpp"
#include "lib/log_capture.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;

const std::string kInfo = "[murvelle_lib::managers::model][INFO] ";
const std::string kWarn = "[murvelle_lib::managers::model][WARN] ";

class ModelManagerStartup : public ManagerTest {};

// Counts the catalogue entries that add a record of their own. The set starts with the built-in
// ids, and insert reports true just for an id it doesn't hold yet: built-ins {a, b} with catalogue
// {b, c, c} give 1.
size_t new_catalog_ids() {
  std::unordered_set<std::string> ids;
  for (const auto& m : catalog::builtin_models()) ids.insert(m.id);
  size_t added = 0;
  for (const auto& e : catalog::CATALOG_ENTRIES()) added += ids.insert(e.id).second;
  return added;
}

// Reads the bytes unchanged. A file that can't be opened gives an empty string, so callers
// comparing two files should first check that one exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(ModelManagerStartup, EmptyDiskGivesBuiltinsAndCatalogue) {
  ::murvelle::testing::LogCapture log;
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(fs::is_directory(models()));  // created with its parents
  const size_t seeded = new_catalog_ids();
  // The 16 built-in records are a fixed number that has to change with the built-in list, while
  // the seeded part follows the catalogue by itself.
  EXPECT_EQ(manager->get_available_models().size(), 16 + seeded);
  EXPECT_TRUE(log.contains(kInfo + "Seeded " + std::to_string(seeded) + " catalog model(s) into the registry"));
  for (const auto& m : manager->get_available_models()) {
    EXPECT_FALSE(m.is_downloaded) << m.id;
    EXPECT_FALSE(m.is_downloading) << m.id;
  }
  // Built-in records win over everything later.
  for (const auto& builtin : catalog::builtin_models())
    EXPECT_EQ(manager->get_model_info(builtin.id)->filename, builtin.filename);
}

TEST_F(ModelManagerStartup, UnlistableModelsFolderStillStarts) {
  // Puts a regular file where the models folder belongs, so listing it fails. Start-up has to turn
  // that into a warning and carry on.
  write_file(models());
  ::murvelle::testing::LogCapture log;
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(log.contains(kWarn + "Failed to discover custom models: Not a directory"));
}

TEST_F(ModelManagerStartup, NoDataFolderIsAnError) {
  // A fake shell created without a root has no app data folder, hence no place for models.
  auto made = ModelManager::create(platform::FakeShell::create());
  EXPECT_FALSE(made);
}

TEST_F(ModelManagerStartup, EverySourceEndToEnd) {
  write_file(models() / "whisper-medium-q4_1.bin");  // the built-in "medium" model's file
  write_gguf(models() / "mine.gguf", {{"general.name", GgufString{"Mine"}}});
  add_hub_file(hub(), "models--org--whisp", "abc", "w.gguf", "main", "abc\n");
  write_gguf(hub() / "models--org--whisp" / "blobs" / "blob-abc-w.gguf",
             {{"general.architecture", GgufString{"whisper"}}});
  // Onboarding has to be marked complete, or the automatic choice would be skipped and the last
  // check would find an empty selection.
  set_selection("", true);

  auto manager = make_manager();
  ASSERT_TRUE(manager);
  auto mine = manager->get_model_info("mine");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->is_downloaded);
  EXPECT_EQ(mine->name, "Mine");
  // The id joins the hub folder's parts and the file name: models--org--whisp with w.gguf gives
  // org/whisp/w.gguf.
  auto hub_model = manager->get_model_info("org/whisp/w.gguf");
  ASSERT_TRUE(hub_model);
  EXPECT_TRUE(hub_model->is_downloaded);  // found by discovery, still there after the refresh
  EXPECT_TRUE(manager->get_model_info("medium")->is_downloaded);

  const auto listed = manager->get_available_models();
  // The expected choice is taken from the listing instead of being a fixed id, since the rule
  // under test is "first downloaded in listing order".
  const auto first = std::find_if(listed.begin(), listed.end(), [](auto& m) { return m.is_downloaded; });
  ASSERT_NE(first, listed.end());
  EXPECT_EQ(selected(), first->id);
}

TEST_F(ModelManagerStartup, BundledModelIsCopiedOnce) {
  // Nothing bundled: nothing copied, nothing logged.
  {
    ::murvelle::testing::LogCapture log;
    make_manager();
    EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Migrating"), std::string::npos) << line;
  }
  // Added only after the first start, so the next start is the one that finds something to copy.
  write_text(resources() / "ggml-small.bin", "bundled");
  {
    ::murvelle::testing::LogCapture log;
    auto manager = make_manager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(log.contains(kInfo + "Migrating bundled model ggml-small.bin to user directory"));
    EXPECT_TRUE(log.contains(kInfo + "Successfully migrated ggml-small.bin"));
    EXPECT_TRUE(manager->get_model_info("small")->is_downloaded);
    EXPECT_TRUE(fs::exists(resources() / "ggml-small.bin"));  // copied, not moved
  }
  // Replaces the copy with different text while the bundled file is still there. Another start
  // must see that the name is taken and leave the contents alone.
  write_text(models() / "ggml-small.bin", "user's own");
  make_manager();
  std::ifstream in(models() / "ggml-small.bin");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "user's own");
}

TEST_F(ModelManagerStartup, FailedCopyLeavesNoTruncatedModel) {
  write_text(resources() / "ggml-small.bin", "bundled");
  // The temporary name is taken by a folder, so the copy cannot be made.
  write_file(models() / "ggml-small.bin.migrating" / "x");
  ::murvelle::testing::LogCapture log;
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  // The copy goes to the .migrating name first and takes its final name once complete, so a
  // failure at the first step leaves nothing that would count as a downloaded model.
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  EXPECT_FALSE(manager->get_model_info("small")->is_downloaded);
  bool warned = false;
  for (const auto& line : log.lines()) warned |= line.starts_with(kWarn + "Failed to migrate bundled models: ");
  EXPECT_TRUE(warned);
}

// Three starts over the same folder: one that can't finish for want of the vocabulary, one that
// completes the move, and one that finds both layouts and leaves them alone.
TEST_F(ModelManagerStartup, GigaamLayout) {
  const fs::path old_file = models() / "giga-am-v3.int8.onnx";
  const fs::path new_dir = models() / "giga-am-v3-int8";

  // Without the vocabulary resource the old file stays usable and start-up goes on.
  write_text(old_file, "weights");
  // A leftover partial download under the old name; the completed move has to remove it together
  // with the old file.
  write_file(models() / "giga-am-v3.int8.onnx.partial");
  {
    ::murvelle::testing::LogCapture log;
    ASSERT_TRUE(make_manager());
    EXPECT_TRUE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(new_dir));
    // The working folder must be gone too, so that a failed attempt doesn't stand in the way of
    // the next start.
    EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8.migrating"));
    EXPECT_TRUE(log.contains(kInfo + "Migrating GigaAM from single-file to directory format"));
    EXPECT_TRUE(log.contains(kWarn + "Failed to migrate GigaAM layout: missing file " +
                             (resources() / "gigaam_vocab.txt").string()));
  }

  write_text(resources() / "gigaam_vocab.txt", "vocab");
  {
    ::murvelle::testing::LogCapture log;
    auto manager = make_manager();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(fs::exists(new_dir / "model.int8.onnx"));
    EXPECT_TRUE(fs::exists(new_dir / "vocab.txt"));
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
    EXPECT_TRUE(log.contains(kInfo + "GigaAM migration complete"));
    EXPECT_TRUE(log.contains(kInfo + "Resolved vocab path: " + (resources() / "gigaam_vocab.txt").string() +
                             " (exists: true)"));
    EXPECT_TRUE(manager->get_model_info("gigaam-v3-e2e-ctc")->is_downloaded);
  }

  // Old file and new folder both there: nothing changes, nothing is logged.
  write_text(old_file, "weights again");
  {
    ::murvelle::testing::LogCapture log;
    ASSERT_TRUE(make_manager());
    EXPECT_TRUE(fs::exists(old_file));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("GigaAM"), std::string::npos) << line;
  }
}

// The vocabulary installed beside the program completes the move.
TEST_F(ModelManagerStartup, GigaamMigrationUsesTheInstalledVocabulary) {
  const fs::path installed = fs::path(MURVELLE_INSTALL_ROOT) / "resources/models/gigaam_vocab.txt";
  // Without this check a missing vocabulary would read as empty text, and the comparison below
  // could pass on two empty strings.
  ASSERT_TRUE(fs::is_regular_file(installed));
  write_text(models() / "giga-am-v3.int8.onnx", "weights");
  ::murvelle::testing::LogCapture log;
  // Takes the installed tree as the resource root in place of the test's own resources folder,
  // which holds no vocabulary here.
  auto made = ModelManager::create(shell_, ModelManagerOptions{fs::path(MURVELLE_INSTALL_ROOT)});
  ASSERT_TRUE(made) << made.error();
  const fs::path dir = models() / "giga-am-v3-int8";
  EXPECT_EQ(read_text(dir / "model.int8.onnx"), "weights");
  EXPECT_EQ(read_text(dir / "vocab.txt"), read_text(installed));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_TRUE(log.contains(kInfo + "GigaAM migration complete"));
  EXPECT_TRUE((*made)->get_model_info("gigaam-v3-e2e-ctc")->is_downloaded);
}

}  // namespace
}  // namespace murvelle::managers::model
