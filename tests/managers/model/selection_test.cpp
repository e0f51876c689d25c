/*
 * Runs the automatic model choice against a prepared models folder and settings file, then
 * compares the stored selection and the log lines. Building a manager already performs the choice
 * once, and the tests then call auto_select_model by hand, so each has to arrange files and
 * selection before the step it wants to observe. The log is captured after construction, which
 * leaves just the messages of the explicit call to compare.
 */
#include <algorithm>

#include "lib/log_capture.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;

class ModelAutoSelect : public ManagerTest {};

TEST_F(ModelAutoSelect, Table) {
  struct Case {
    const char* name;
    std::string selected;
    bool onboarded;
    std::vector<std::string> downloaded;  // custom files put into the models folder
    // The id stored afterwards; empty means that nothing is selected.
    std::string expected;
    // An empty list is a demand of its own: no captured line may carry the target.
    std::vector<std::string> log;  // lines expected from the selection
  };
  const std::string target = "[murvelle_lib::managers::model]";
  const std::vector<Case> cases = {
      {"stale selection before onboarding is cleared only",
       "gone", false, {"custom-a"}, "",
       {target + "[INFO] Selected model 'gone' not found in available models, clearing selection",
        target + "[DEBUG] Skipping model auto-selection until onboarding is complete"}},
      {"empty selection before onboarding stays", "", false, {"custom-a"}, "",
       {target + "[DEBUG] Skipping model auto-selection until onboarding is complete"}},
      {"nothing downloaded", "", true, {}, "", {}},
      {"first downloaded model in listing order", "", true, {"zz-custom", "aa-custom"}, "aa-custom",
       {target + "[INFO] Auto-selecting model: aa-custom (Aa Custom)",
        target + "[INFO] Successfully auto-selected model: aa-custom"}},
      {"known but not downloaded is kept", "small", true, {"custom-a"}, "small", {}},
      {"letter case differs: stale", "Small", true, {"custom-a"}, "custom-a",
       {target + "[INFO] Selected model 'Small' not found in available models, clearing selection",
        target + "[INFO] Auto-selecting model: custom-a (Custom A)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the settings and model files of the case before, since a leftover download could be
    // picked here.
    fs::remove_all(data());
    for (const auto& stem : c.downloaded) write_file(models() / (stem + ".bin"));
    set_selection(c.selected, c.onboarded);
    auto manager = make_manager();
    ASSERT_TRUE(manager);
    // Construction alone has to reach the expected selection, before any explicit call.
    ASSERT_EQ(selected(), c.expected);

    // Again with the log captured: the outcome is stable and the messages are exact.
    set_selection(c.selected, c.onboarded);
    ::murvelle::testing::LogCapture log;
    // The starting selection had to be put back first: construction had already turned 'gone' into
    // an empty one, and the clearing message would not appear a second time.
    manager->auto_select_model();
    EXPECT_EQ(selected(), c.expected);
    for (const auto& line : c.log) EXPECT_TRUE(log.contains(line)) << line;
    if (c.log.empty()) {
      for (const auto& line : log.lines()) EXPECT_EQ(line.find(target), std::string::npos) << line;
    }
  }
}

TEST_F(ModelAutoSelect, NothingSavedWhenNothingChanges) {
  set_selection("", false);
  auto manager = make_manager();
  ASSERT_TRUE(manager);
  const auto file = data() / "settings_store.json";
  const auto before = fs::last_write_time(file);
  // Dating the file back an hour makes even an immediate rewrite show, because a write would move
  // the time to now, however coarse the file system's clock is.
  fs::last_write_time(file, before - std::chrono::hours(1));
  manager->auto_select_model();
  EXPECT_EQ(fs::last_write_time(file), before - std::chrono::hours(1));
}

// A selection the settings file cannot keep is not claimed as made.
TEST_F(ModelAutoSelect, ASelectionThatCannotBeSavedIsNotClaimed) {
  struct Case {
    const char* name;
    std::string selected;
    std::string line;  // expected from the selection
  };
  const std::string target = "[murvelle_lib::managers::model]";
  const std::vector<Case> cases = {
      {"a stale selection that cannot be cleared is kept, nothing is picked", "gone",
       target + "[INFO] Selected model 'gone' not found in available models, clearing selection"},
      {"an automatic pick that cannot be saved", "",
       target + "[WARN] Auto-selected model custom-a was not kept: Failed to save settings to disk: "},
  };
  write_file(models() / "custom-a.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a downloaded model gives construction nothing to clear or pick. The case's own
    // selection is stored afterwards, so the explicit call is the first to see it.
    set_selection("custom-a", true);
    auto manager = make_manager();
    ASSERT_TRUE(manager);
    set_selection(c.selected, true);
    const auto file = data() / "settings_store.json";
    // The file's place is taken by a folder: no write can replace it.
    fs::remove(file);
    // The entry inside matters: a folder with contents can't be replaced by renaming a file over
    // it.
    fs::create_directories(file / "occupied");
    ::murvelle::testing::LogCapture log;
    manager->auto_select_model();
    // With a folder in the file's place, this value can't come from disk; it shows that the failed
    // save left the selection in memory as it was.
    EXPECT_EQ(selected(), c.selected);
    const auto lines = log.lines();
    // Compares beginnings only, because the warning ends with the system's own error text.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
        << c.line;
    for (const auto& line : lines) EXPECT_EQ(line.find("Successfully auto-selected"), std::string::npos) << line;
    // Frees the path, so that set_selection can write the settings for the next case.
    fs::remove_all(file);
  }
}

}  // namespace
}  // namespace murvelle::managers::model
