/*
 * Exercises the manager's in-memory registry: lookup, insertion, merging, capability updates and
 * the sorted listing, plus the shared state for running downloads. Each test builds its own
 * manager and works on records made by file_model, so no model file is needed on disk. Changes go
 * in through the manager's methods and are read back with a fresh lookup, because the records and
 * snapshots handed out are copies.
 */
#include <algorithm>

#include "catalog/catalog.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;

class ModelRegistry : public ManagerTest {};

TEST_F(ModelRegistry, LookUpIsExactAndReturnsCopies) {
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  manager->insert_or_replace(file_model("MyModel", "my.bin"));

  auto found = manager->get_model_info("MyModel");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename, "my.bin");
  // Neither letter case nor a trailing blank is forgiven in an id.
  EXPECT_FALSE(manager->get_model_info("mymodel"));
  EXPECT_FALSE(manager->get_model_info("MyModel "));

  found->name = "changed";
  EXPECT_EQ(manager->get_model_info("MyModel")->name, "MyModel");
}

// insert_if_absent keeps the existing record and returns false, insert_or_replace overwrites it,
// and update_model and remove_model return whether the id was there.
TEST_F(ModelRegistry, InsertReplaceMergeAndRemove) {
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->insert_if_absent(file_model("m", "a.bin")));
  EXPECT_FALSE(manager->insert_if_absent(file_model("m", "b.bin")));
  EXPECT_EQ(manager->get_model_info("m")->filename, "a.bin");
  manager->insert_or_replace(file_model("m", "c.bin"));
  EXPECT_EQ(manager->get_model_info("m")->filename, "c.bin");

  Registry found = manager->registry_snapshot();
  found["m"].filename = "ignored.bin";
  found.emplace("n", file_model("n", "n.bin"));
  // Only "n" is new, so the count is 1. The altered "m" in the snapshot is ignored: a merge adds
  // records but does not overwrite known ones, which keeps "c.bin".
  EXPECT_EQ(manager->merge_new_models(found), 1u);
  EXPECT_EQ(manager->get_model_info("m")->filename, "c.bin");
  EXPECT_TRUE(manager->get_model_info("n"));

  EXPECT_TRUE(manager->update_model("n", [](ModelInfo& m) { m.size_mb = 7; }));
  EXPECT_EQ(manager->get_model_info("n")->size_mb, 7u);
  EXPECT_FALSE(manager->update_model("absent", [](ModelInfo&) {}));
  EXPECT_TRUE(manager->remove_model("n"));
  EXPECT_FALSE(manager->remove_model("n"));
}

TEST_F(ModelRegistry, CapabilityUpdates) {
  struct Case {
    const char* name;
    std::vector<std::string> languages;
    std::vector<std::string> expected_languages;
    bool expected_selection;
  };
  // Script variants are reduced to the base language and repeats dropped in order of first
  // appearance: en, zh-Hant, de, en becomes en, zh, de. Selection is offered only if more than one
  // language remains, so the two Chinese scripts together give false.
  const std::vector<Case> cases = {
      {"both Chinese scripts collapse", {"zh-Hans", "zh-Hant"}, {"zh"}, false},
      {"several languages", {"en", "zh-Hant", "de", "en"}, {"en", "zh", "de"}, true},
      {"empty list keeps the old ones", {}, {"fr", "it"}, true},
  };
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = file_model("m", "m.gguf");
    // Reset for each case, so that the empty list has known old values to keep and no case sees
    // the result of the one before.
    model.supported_languages = {"fr", "it"};
    model.supports_language_selection = true;
    manager->insert_or_replace(model);
    manager->update_model_capabilities("m", true, true, false, c.languages);
    auto info = *manager->get_model_info("m");
    EXPECT_TRUE(info.supports_streaming);
    EXPECT_TRUE(info.supports_translation);
    EXPECT_FALSE(info.supports_language_detection);
    EXPECT_EQ(info.supported_languages, c.expected_languages);
    EXPECT_EQ(info.supports_language_selection, c.expected_selection);
  }
  const auto before = manager->get_available_models();
  manager->update_model_capabilities("absent", true, true, true, {"en", "de"});
  // An unknown id must neither fail nor create a record, so the whole listing is compared.
  EXPECT_EQ(manager->get_available_models(), before);
  EXPECT_FALSE(manager->get_model_info("absent"));
}

TEST_F(ModelRegistry, ListingHoldsEveryRecordInListingOrder) {
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  auto a = file_model("zeta", "z.bin");
  a.name = "Zeta";
  a.is_recommended = true;
  auto b = file_model("alpha", "a.bin");
  b.name = "Alpha";
  manager->insert_or_replace(a);
  manager->insert_or_replace(b);

  auto listed = manager->get_available_models();
  // Compared with the registry's own size rather than 2, as a new manager may already hold other
  // records.
  EXPECT_EQ(listed.size(), manager->registry_snapshot().size());
  auto expected = listed;
  catalog::sort_for_listing(expected);
  // Sorting the listing again must change nothing, which shows that it already came in catalogue
  // order.
  EXPECT_EQ(listed, expected);
  auto pos = [&](const std::string& id) {
    return std::find_if(listed.begin(), listed.end(), [&](auto& m) { return m.id == id; }) - listed.begin();
  };
  // Recommended first among unranked models, whatever the names say.
  EXPECT_LT(pos("zeta"), pos("alpha"));
}

TEST_F(ModelRegistry, SharedDownloadStateStartsEmpty) {
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->active_downloads()->tokens.empty());
  EXPECT_TRUE(manager->extracting_models()->ids.empty());
  EXPECT_FALSE(manager->rescan_in_progress()->load());
  EXPECT_FALSE(manager->is_download_active("small"));
  std::stop_source token;
  // Copies of a stop_source share one stop state, so a stop requested through the map's copy is
  // visible in the local one.
  manager->active_downloads()->tokens.emplace("small", token);
  EXPECT_TRUE(manager->is_download_active("small"));
  // The token handed out is the one that stops the download.
  manager->active_downloads()->tokens.at("small").request_stop();
  EXPECT_TRUE(token.stop_requested());
}

}  // namespace
}  // namespace murvelle::managers::model
