/*
 * Exercises loading, repairing, migrating and saving settings against real files in a temporary
 * folder, with a fake shell pointing the code at that folder. Most tests put bytes or an obstacle
 * where the settings file belongs, call a load, save or update, then compare the returned record,
 * the file's bytes, the store's value and the captured log lines. Table tests call SetUp again for
 * a new folder, or save the defaults again, so that one case does not start from the last one's
 * file. Log capture has to begin before the call whose lines are wanted, and stderr is captured
 * only around the steps under test.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/kv_store.hpp"
#include "settings/json_read.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::settings {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// AppSettings and outside the unnamed one below. Failed comparisons then show the record as JSON
// text.
void PrintTo(const AppSettings& s, std::ostream* os) { *os << s.to_json_text(); }

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Log lines are mostly compared whole, so the prefixes carry the module, the level and the closing
// space exactly as logged.
constexpr const char* kWarn = "[murvelle_lib::settings][WARN] ";
constexpr const char* kDebug = "[murvelle_lib::settings][DEBUG] ";

// Owns one temporary folder and the shell rooted in it. Tests reach the file both directly,
// through write_file and read_file, and through the store that load_settings uses.
class SettingsStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keys go to the protected file form: no desktop keyring is reachable from tests.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
  }
  // Tests also call this by hand between table cases. The emplace destroys the previous folder
  // object before making the new one, and the shell is then replaced to match the new root.
  void SetUp() override {
    root_ = temp_.emplace("settings_store").path();  // a fresh folder at every set-up
    fs::create_directories(root_ / "data");
    shell_ = platform::FakeShell::create(root_);
  }

  fs::path file() const { return root_ / "data" / "settings_store.json"; }
  // Goes past the store and replaces the whole file. The stream is a temporary that closes at the
  // end of the statement, so the text is in the file before a following load. Binary mode keeps
  // odd bytes as given.
  void write_file(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  // A file that is missing reads as an empty string, not as an error. The keyless load test relies
  // on this for its case without a file.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What the store holds now (the file follows by the automatic save).
  std::optional<Json> stored() { return (*platform::open_store(file()))->get(kSettingsKey); }

  // Declared before shell_, so it is destroyed after it: the folder outlasts the fixture's hold on
  // the shell.
  std::optional<testing::AppTempDir> temp_;
  fs::path root_;
  std::shared_ptr<platform::FakeShell> shell_;
};

// Starts from a complete, current record, so a case differs from a valid file only by its own
// change and the outcome can be put down to that change.
Json defaults_with(const std::function<void(Json&)>& change) {
  Json value = get_default_settings().serialize();
  change(value);
  return value;
}
// The dump has no whitespace, and the text edits further down count on it: the result ends in two
// closing braces, and a name is followed directly by its colon and value.
std::string file_with(const Json& settings) { return Json{{"settings", settings}}.dump(); }

AppSettings expect_defaults(const std::function<void(AppSettings&)>& change) {
  auto s = get_default_settings();
  change(s);
  return s;
}

// Each row goes through the same steps: write the file, load it, check the record, the log and the
// store, then save and load again to see that nothing is left to repair.
TEST_F(SettingsStore, RepairAndMigrationTable) {
  struct Case {
    std::string name;
    std::optional<std::string> file_text;  // nothing: no settings file
    AppSettings expected;
    // True when the load must change what the store holds; false when the stored value must stay
    // equal, unknown keys included.
    bool write_back;
    std::vector<std::string> log_lines;  // each must appear; a trailing '*' matches a prefix
  };
  // Expected where the stored value has no whats_new_last_seen_version at all: it loads as an
  // empty string, unlike a run without a file, which gets the plain defaults.
  auto upgraded = [](AppSettings& s) { s.whats_new_last_seen_version.clear(); };
  Json full_array = Json::array();
  {
    // The ordered parse keeps the fields in the order to_json_text() writes them. A plain Json
    // object would sort them by name, and the array positions would follow that order instead.
    auto ordered = nlohmann::ordered_json::parse(expect_defaults([](AppSettings& s) {
                                                    s.selected_model = "tiny";
                                                  }).to_json_text());
    for (auto& [k, v] : ordered.items()) full_array.push_back(Json::parse(v.dump()));
  }
  std::string duplicate = file_with(get_default_settings().serialize());
  // A Json object cannot hold the same name twice, so the text is edited. The last two characters
  // are the closing braces, and inserting before both lands inside the settings object, after its
  // last field.
  duplicate.insert(duplicate.size() - 2, R"(,"push_to_talk":false)");  // the later value wins

  std::string deep(1'000'000, '[');
  // The size is taken before the append, so this gives a million opening brackets followed by a
  // million closing ones.
  deep.append(deep.size(), ']');
  // 100,000 levels inside a known field.
  std::string deep_prompt = file_with(defaults_with([](Json& v) { v["api_prompt"] = 0; }));
  // The searched text starts with 13 characters of name, quotes and colon, so the offset lands on
  // the 0. The slice runs from 900,000 to 1,099,999: the last 100,000 opening brackets and the
  // first 100,000 closing ones, which balance.
  deep_prompt.replace(deep_prompt.find(R"("api_prompt":0)") + 13, 1, deep.substr(900'000, 200'000));
  std::string oversized = file_with(get_default_settings().serialize());
  // Trailing spaces are valid JSON, so the content stays good and the size alone, one byte past
  // the bound, makes the file unusable.
  oversized.append(platform::kMaxStoreFileBytes + 1 - oversized.size(), ' ');

  // Unusable text is kept aside and replaced by defaults, whereas a readable record with a bad
  // field loses that field alone. Rows whose last list is empty must also load without a warning.
  const std::vector<Case> cases{
      {"no file", std::nullopt, get_default_settings(), true, {}},
      {"nested a million deep", R"({"settings":)" + deep + "}", get_default_settings(), true,
       {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"prompt nested deep", deep_prompt, get_default_settings(), true,
       {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"file past the size bound", oversized, get_default_settings(), true,
       {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"text past the length bound",
       file_with(defaults_with([](Json& v) { v["api_prompt"] = std::string(kMaxSettingTextBytes + 1, 'p'); })),
       get_default_settings(), true,
       {std::string(kWarn) + "Failed to parse stored settings (invalid length 262145, expected a text of at most "
                             "262144 bytes); salvaging valid fields",
        std::string(kWarn) + "Dropping invalid settings field 'api_prompt', keeping its default"}},
      {"not JSON", R"({"settings": {"push_to_talk": tr)", get_default_settings(), true,
       {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"empty file", "", get_default_settings(), true, {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"invalid UTF-8", "{\"settings\":{\"selected_model\":\"\xff\xfe\"}}", get_default_settings(), true,
       {std::string(kWarn) + "Unreadable settings file kept as *"}},
      {"wrong type",
       file_with(defaults_with([](Json& v) {
         // One bad field beside two good changes: the boolean falls back to its default, while the
         // model and the theme survive the salvage.
         v["push_to_talk"] = "yes";
         v["selected_model"] = "tiny";
         v["theme"] = "dark";
       })),
       expect_defaults([](AppSettings& s) {
         s.selected_model = "tiny";
         s.theme = Theme::Dark;
       }),
       true,
       {std::string(kWarn) +
            R"(Failed to parse stored settings (invalid type: string "yes", expected a boolean); salvaging valid fields)",
        std::string(kWarn) + "Dropping invalid settings field 'push_to_talk', keeping its default"}},
      {"unknown enum name", file_with(defaults_with([](Json& v) { v["theme"] = "purple"; })),
       get_default_settings(), true,
       {std::string(kWarn) + "Dropping invalid settings field 'theme', keeping its default"}},
      {"bad list entry",
       file_with(defaults_with([](Json& v) {
         // The second entry lacks most of its fields. The list is dropped as a whole, including
         // the complete first entry, while history_limit keeps its 9.
         v["llm_configs"] = Json::parse(R"([{"id":"a","name":"n","endpoint":"e","api_key":"","model":"m",
                                              "prompt":"p"},{"id":"b","name":"n"}])");
         v["history_limit"] = 9;
       })),
       expect_defaults([](AppSettings& s) { s.history_limit = 9; }), true,
       {std::string(kWarn) + "Dropping invalid settings field 'llm_configs', keeping its default"}},
      {"not an object", file_with("x"), expect_defaults(upgraded), true,
       {std::string(kWarn) +
            R"(Failed to parse stored settings (invalid type: string "x", expected struct AppSettings); salvaging valid fields)",
        std::string(kWarn) + "Stored settings are not a JSON object; falling back to defaults"}},
      {"positional array", file_with(full_array), expect_defaults([](AppSettings& s) {
         // The values stood by position, without names. The result matches a record whose
         // onboarding and last-seen-version fields are absent: a chosen model marks onboarding as
         // completed, and the version is empty.
         s.selected_model = "tiny";
         s.onboarding_completed = true;
         s.whats_new_last_seen_version.clear();
       }),
       true, {}},
      {"empty object", file_with(Json::object()), expect_defaults(upgraded), true,
       {std::string(kDebug) + "Adding missing binding: cancel",
        std::string(kDebug) + "Adding missing binding: transcribe"}},
      {"old GPU index",
       file_with(defaults_with([](Json& v) {
         // With no schema version, a numeric device index is discarded together with the
         // accelerator choice, so the result is the plain defaults.
         v.erase("settings_schema_version");
         v["transcribe_gpu_device"] = 1;
         v["transcribe_accelerator"] = "gpu";
       })),
       get_default_settings(), true, {}},
      {"schema 1 keeps the accelerator choice",
       file_with(defaults_with([](Json& v) {
         // At schema 1 the stored device is still discarded, but the accelerator choice stays.
         // Compare the row above, where both go back to their defaults.
         v["settings_schema_version"] = 1;
         v["transcribe_gpu_device"] = "dev-7";
         v["transcribe_accelerator"] = "cpu";
       })),
       expect_defaults([](AppSettings& s) { s.transcribe_accelerator = TranscribeAcceleratorSetting::Cpu; }),
       true, {}},
      {"gpu without device", file_with(defaults_with([](Json& v) { v["transcribe_accelerator"] = "gpu"; })),
       get_default_settings(), true, {}},
      {"gpu with a named device",
       file_with(defaults_with([](Json& v) {
         // The device here is the text "0", not a number, and the schema version is current, so
         // both values stand and nothing is written back. Without a device, as in the row above,
         // gpu falls back to the default.
         v["transcribe_accelerator"] = "gpu";
         v["transcribe_gpu_device"] = "0";
       })),
       expect_defaults([](AppSettings& s) {
         s.transcribe_accelerator = TranscribeAcceleratorSetting::Gpu;
         s.transcribe_gpu_device = "0";
       }),
       false, {}},
      {"overlay none",
       file_with(defaults_with([](Json& v) {
         // With the style field absent, the old position value "none" turns into the style None,
         // and the position itself goes back to its default.
         v.erase("overlay_style");
         v["overlay_position"] = "none";
       })),
       expect_defaults([](AppSettings& s) { s.overlay_style = OverlayStyle::None; }), true, {}},
      {"overlay top",
       file_with(defaults_with([](Json& v) {
         v.erase("overlay_style");
         v["overlay_position"] = "top";
       })),
       expect_defaults([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }), true, {}},
      {"onboarding from model",
       file_with(defaults_with([](Json& v) {
         // The flag is missing but a model is chosen, which the load takes as onboarding done.
         v.erase("onboarding_completed");
         v["selected_model"] = "tiny";
       })),
       expect_defaults([](AppSettings& s) {
         s.selected_model = "tiny";
         s.onboarding_completed = true;
       }),
       true, {}},
      {"missing binding",
       file_with(defaults_with([](Json& v) {
         // The missing binding is added from the defaults without resetting its neighbour: the
         // changed key f9 stays.
         v["bindings"].erase("cancel");
         v["bindings"]["transcribe"]["current_binding"] = "f9";
       })),
       expect_defaults([](AppSettings& s) { s.bindings["transcribe"].current_binding = "f9"; }), true,
       {std::string(kDebug) + "Adding missing binding: cancel"}},
      {"unknown key", file_with(defaults_with([](Json& v) { v["from_the_future"] = 1; })), get_default_settings(),
       false, {}},
      {"duplicate key", duplicate, expect_defaults([](AppSettings& s) { s.push_to_talk = false; }), false, {}},
      {"outdated provider flag",
       file_with(defaults_with([](Json& v) { v["post_process_providers"][3]["supports_structured_output"] = true; })),
       get_default_settings(), true,
       {std::string(kDebug) + "Updating supports_structured_output for provider 'anthropic' from true to false"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.file_text) write_file(*c.file_text);
    // Stays empty when there was no file, so the value written by the load is bound to differ from
    // it.
    std::optional<Json> before;
    if (c.file_text) before = stored();
    std::vector<std::string> lines;
    AppSettings loaded;
    {
      // The block ends this capture before the second one further down begins; the lines are
      // copied out first.
      testing::LogCapture capture;
      loaded = load_settings(*shell_);
      lines = capture.lines();
    }
    EXPECT_EQ(loaded, c.expected);
    // Other lines may appear as well, and order does not matter. The star form serves messages
    // that end in a varying file name: "kept as *" matches any line starting with "kept as " after
    // the same prefix.
    for (const auto& want : c.log_lines) {
      bool found = false;
      for (const auto& line : lines)
        found |= want.ends_with('*') ? line.starts_with(want.substr(0, want.size() - 1)) : line == want;
      EXPECT_TRUE(found) << want;
    }
    // Debug lines are still allowed here. Rows that do list lines are not checked for further
    // warnings.
    if (c.log_lines.empty()) {
      for (const auto& line : lines) EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    }
    if (c.write_back) {
      auto written = stored();
      ASSERT_TRUE(written);
      EXPECT_NE(written, before);
      EXPECT_EQ(AppSettings::deserialize(*written), loaded);
    } else {
      // Compares the raw stored value, so in the unknown key row the load must leave that key in
      // place.
      EXPECT_EQ(stored(), before);
    }

    // The next save writes a clean file that the next load takes as it is.
    ASSERT_TRUE(save_settings(*shell_, loaded));
    // The ordered parse shows the keys as they stand in the text. A plain Json would sort them
    // itself and make the sorting check below pass for any file.
    auto file_value = nlohmann::ordered_json::parse(read_file());
    std::vector<std::string> keys;
    for (auto& [k, v] : file_value["settings"].items()) keys.push_back(k);
    // The exact count means that a save writes the full record and also drops keys it does not
    // know, such as the one the load left alone.
    EXPECT_EQ(keys.size(), kSettingsFieldCount);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(AppSettings::deserialize(Json::parse(read_file())["settings"]), loaded);
    testing::LogCapture capture;
    EXPECT_EQ(load_settings(*shell_), loaded);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
  }
}

TEST_F(SettingsStore, ATextPastTheLengthBoundIsRefusedAndNothingIsSaved) {
  // The bound counts as allowed: 262,144 bytes are saved, and one more byte is refused.
  const std::string longest(kMaxSettingTextBytes, 'x');
  const std::string too_long = longest + "x";
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    // The message names the top-level field even when the long text sits deeper, in a list entry
    // or in a config's prompt.
    const char* error;  // nullptr: saved
  };
  const Case cases[] = {
      {"prompt at the bound", [&](AppSettings& s) { s.api_prompt = longest; }, nullptr},
      {"prompt", [&](AppSettings& s) { s.api_prompt = too_long; },
       "The setting `api_prompt` is too long: 262145 bytes, at most 262144"},
      {"a custom word", [&](AppSettings& s) { s.custom_words = {"ok", too_long}; },
       "The setting `custom_words` is too long: 262145 bytes, at most 262144"},
      {"a config's prompt",
       [&](AppSettings& s) {
         s.llm_configs.push_back({"cfg", "Cloud", LlmProviderType::Groq, "https://x", "", "m", too_long, "", true});
       },
       "The setting `llm_configs` is too long: 262145 bytes, at most 262144"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the defaults back before each row, since the first one leaves its long prompt in the
    // file. The refused rows compare against these bytes.
    ASSERT_TRUE(save_settings(*shell_, get_default_settings()));
    const std::string before = read_file();
    auto saved = update_settings(*shell_, c.change);
    if (!c.error) {
      EXPECT_TRUE(saved) << saved.error();
      EXPECT_EQ(load_settings(*shell_).api_prompt, longest);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(), before);
    EXPECT_EQ(load_settings(*shell_), get_default_settings());
  }
}

TEST_F(SettingsStore, FirstRunWritesTheDefaultsAtOnceAndRoundTripsByteForByte) {
  auto first = load_settings(*shell_);
  EXPECT_EQ(first, get_default_settings());
  auto bytes = read_file();  // saved at once, not by the automatic save
  ASSERT_FALSE(bytes.empty());
  // Loading and saving without a change must give identical bytes, which holds only if key order
  // and formatting are stable.
  ASSERT_TRUE(save_settings(*shell_, load_settings(*shell_)));
  EXPECT_EQ(read_file(), bytes);
}

TEST_F(SettingsStore, KeysNeverReachTheFileOrTheLog) {
  const std::vector<std::string> keys{"sk-AAAA-1111-openai", "gsk-BBBB-2222-cloud", "llm-CCCC-3333-config"};
  auto s = get_default_settings();
  s.post_process_api_keys["openai"] = keys[0];
  s.api_key = keys[1];
  s.llm_configs.push_back({"cfg", "Cloud", LlmProviderType::Groq, "https://x", keys[2], "m", "p", "", true});

  testing::LogCapture capture;
  ASSERT_TRUE(save_settings(*shell_, s));
  auto loaded = load_settings_logged(*shell_);
  // The loaded record has all three keys back, although the checks below find none of them in the
  // file.
  EXPECT_EQ(loaded, s);
  std::vector<std::string> texts{read_file(), loaded.debug_text()};
  for (const auto& line : capture.lines()) texts.push_back(line);
  // Without this check the search for keys would pass just as well if the record were not logged
  // at all.
  bool logged = false;
  for (const auto& line : capture.lines()) logged |= line.starts_with(std::string(kDebug) + "Loaded settings: ");
  EXPECT_TRUE(logged);
  for (const auto& text : texts)
    for (const auto& key : keys) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      // Takes nine characters after the first dash, for example AAAA-1111 from the first key, so a
      // key shown with its ends cut off is caught too.
      EXPECT_EQ(text.find(key.substr(key.find('-') + 1, 9)), std::string::npos) << text;
    }

  // A cleared key stays cleared.
  s.api_key.clear();
  ASSERT_TRUE(save_settings(*shell_, s));
  EXPECT_EQ(load_settings(*shell_).api_key, "");
}

TEST_F(SettingsStore, AKeyInPlaceOfTheKeyMapIsRepairedWithoutBeingLogged) {
  // The wrong type row of the table shows that a parse message can quote the offending text. Here
  // that text is a key, so the field must be salvaged without quoting it.
  write_file(file_with(defaults_with([](Json& v) { v["post_process_api_keys"] = "sk-PASTED-5555"; })));
  testing::LogCapture capture;
  auto loaded = load_settings(*shell_);
  EXPECT_EQ(loaded.post_process_api_keys, default_post_process_api_keys());
  bool salvaged = false;
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("PASTED"), std::string::npos) << line;
    salvaged |= line.find("Dropping invalid settings field 'post_process_api_keys'") != std::string::npos;
  }
  EXPECT_TRUE(salvaged);
}

TEST_F(SettingsStore, PlainKeyFromAnOldFileIsLoadedAndLeavesTheFileAtOnce) {
  write_file(file_with(defaults_with([](Json& v) { v["api_key"] = "sk-PLAIN-4444"; })));
  EXPECT_EQ(load_settings(*shell_).api_key, "sk-PLAIN-4444");
  // Read directly after the load, with no wait for the automatic save. The second load then has to
  // find the key somewhere other than in the plain file text.
  EXPECT_EQ(read_file().find("PLAIN-4444"), std::string::npos);
  EXPECT_EQ(load_settings(*shell_).api_key, "sk-PLAIN-4444");
}

TEST_F(SettingsStore, ALoadWithoutKeysReturnsNoneAndLosesNone) {
  auto with_keys = get_default_settings();
  with_keys.api_key = "sk-KEPT-6666";
  with_keys.post_process_api_keys["openai"] = "sk-KEPT-7777";
  struct Case {
    const char* name;
    // An ASSERT that fails inside one of these leaves the lambda, not the test.
    std::function<void()> arrange;
    bool written;  // the load writes the file (a record without keys only)
  };
  const std::vector<Case> cases{
      {"no file yet", [] {}, true},
      {"protected keys", [&] { ASSERT_TRUE(save_settings(*shell_, with_keys)); }, false},
      {"a plain key", [&] { write_file(file_with(defaults_with([](Json& v) { v["api_key"] = "sk-PLAIN-4444"; }))); }, false},
      {"keys and a migration due",
       [&] {
         ASSERT_TRUE(save_settings(*shell_, with_keys));
         auto v = *stored();
         // Taking out a field that a normal load would migrate makes a write due. The keyless load
         // must hold back, because the record it has in hand lacks the keys.
         v.erase("overlay_style");
         write_file(file_with(v));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    const std::string before = read_file();
    const auto keyless = load_settings_without_keys(*shell_);
    EXPECT_EQ(keyless.api_key, "");
    for (const auto& [id, key] : keyless.post_process_api_keys) EXPECT_EQ(key, "") << id;
    if (c.written) {
      EXPECT_EQ(keyless, get_default_settings());
      EXPECT_FALSE(read_file().empty());
    } else {
      EXPECT_EQ(read_file(), before);
      // A full load afterwards still finds the key, so the keyless one did not replace it with its
      // blank.
      EXPECT_NE(load_settings(*shell_).api_key, "");
    }
  }
}

TEST_F(SettingsStore, FailedSaveIsReportedAndChangesNothing) {
  load_settings(*shell_);
  // The file's place is taken by a folder: the write cannot replace it.
  fs::remove(file());
  // The child folder keeps the obstacle from being removed as an empty folder.
  fs::create_directories(file() / "occupied");
  auto s = get_default_settings();
  s.selected_model = "tiny";
  s.api_key = "sk-LOST-7777";
  testing::LogCapture capture;
  auto saved = save_settings(*shell_, s);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save settings to disk: ")) << saved.error();
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines().back(), kWarn + saved.error());
  // The failed values must not linger in memory either: a load in the same run sees neither the
  // model nor the key.
  EXPECT_EQ(load_settings(*shell_).selected_model, "");
  EXPECT_EQ(load_settings(*shell_).api_key, "");

  // The next save that succeeds carries its own change only.
  fs::remove_all(file());
  // Had the failed save left its model in the store, this successful save would carry it to disk
  // along with the language.
  ASSERT_TRUE(update_settings(*shell_, [](AppSettings& a) { a.selected_language = "fr"; }));
  const auto file_settings = Json::parse(read_file()).at("settings");
  EXPECT_EQ(file_settings.at("selected_language"), "fr");
  EXPECT_EQ(file_settings.at("selected_model"), "");
  EXPECT_EQ(load_settings(*shell_).api_key, "");
}

TEST_F(SettingsStore, SettingsThatCannotBeStoredAreToldOnce) {
  const std::string kNotice = "Settings cannot be stored, changes will be lost when Murvelle ends: ";
  // Without this field the load has a migration to write, which brings the storage problem to
  // light before any save.
  const Json without_overlay_style = defaults_with([](Json& v) { v.erase("overlay_style"); });
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string problem;  // "{}" stands for the file's path
    bool told_at_load;    // else at the first save of a change
  };
  const std::vector<Case> cases{
      {"a read-only file and a first change",
       [&] {
         write_file(file_with(get_default_settings().serialize()));
         fs::permissions(file(), fs::perms::owner_read);
       },
       "{} is read-only", false},
      {"a read-only file the load repairs",
       [&] {
         write_file(file_with(without_overlay_style));
         fs::permissions(file(), fs::perms::owner_read);
       },
       "{} is read-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.prepare();
    std::string problem = c.problem;
    problem.replace(problem.find("{}"), 2, file().string());
    testing::LogCapture capture;
    ::testing::internal::CaptureStderr();
    auto loaded = load_settings(*shell_);
    if (c.told_at_load) {
      // A repair reaches the file by the automatic save; the next load tells its failure.
      for (int i = 0; i < 2000 && !settings_storage_problem(*shell_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        load_settings(*shell_);
      }
    } else {
      // A load with nothing to write does not find out that the file is read-only.
      EXPECT_EQ(settings_storage_problem(*shell_), std::nullopt);
    }
    loaded.selected_model = "tiny";
    EXPECT_FALSE(save_settings(*shell_, loaded));
    // The repeated save fails again but must not repeat the notice; the counts below allow one.
    EXPECT_FALSE(save_settings(*shell_, loaded));
    load_settings(*shell_);
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(settings_storage_problem(*shell_), problem);
    // Compares all of the captured stderr, so a second notice or any other output would fail here.
    EXPECT_EQ(err, kNotice + problem + "\n");
    int errors = 0;
    for (const auto& line : capture.lines()) errors += line.find("[ERROR]") != std::string::npos;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(capture.contains("[murvelle_lib::settings][ERROR] " + kNotice + problem));
    // The run goes on; a change that could not be saved is not kept.
    EXPECT_EQ(load_settings(*shell_).selected_model, "");
  }
}

TEST_F(SettingsStore, ADataFolderThatCannotBeMadeEndsTheProgram) {
  // Forked at this point: the folder is the parent's, which removes it.
  GTEST_FLAG_SET(death_test_style, "fast");
  fs::remove_all(root_ / "data");
  // A regular file under the folder's name makes creating the folder fail. The statement then runs
  // in a child process, which must end with code 101 and the given text on stderr.
  std::ofstream(root_ / "data") << "a file where the folder goes";
  EXPECT_EXIT(load_settings(*shell_), ::testing::ExitedWithCode(101), "Failed to initialize store: ");
}

TEST_F(SettingsStore, KeyThatCannotBeKeptFailsTheSaveAndSetsNothing) {
  load_settings(*shell_);
  // A folder under the key file's name blocks the file form, and the fixture has cut off the
  // keyring, so the key has nowhere to go.
  fs::create_directories(root_ / "data" / "secrets.key");  // no key file, no keyring
  auto s = get_default_settings();
  s.api_key = "sk-DDDD-5555";
  s.selected_model = "tiny";
  testing::LogCapture capture;
  auto saved = save_settings(*shell_, s);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save settings to disk: ")) << saved.error();
  EXPECT_EQ(saved.error().find("DDDD"), std::string::npos);
  // The save is all or nothing: the model is no secret, yet it is not set when the key cannot be
  // kept.
  EXPECT_EQ(load_settings(*shell_).selected_model, "");
  EXPECT_EQ(read_file().find("DDDD"), std::string::npos);
}

TEST_F(SettingsStore, ConcurrentUpdatesOfDifferentFieldsKeepBoth) {
  // Creates the file with the defaults before the threads start, so they do not race over the
  // first run.
  load_settings(*shell_);
  constexpr int kRounds = 40;
  // Both threads change the same record through different fields. An update must read, change and
  // store as one step, or one thread would put back the other's older count.
  auto bump = [&](uint64_t AppSettings::*field) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(update_settings(*shell_, [&](AppSettings& s) { ++(s.*field); }));
    }
  };
  std::jthread a(bump, &AppSettings::history_limit);
  std::jthread b(bump, &AppSettings::paste_delay_ms);
  // Loads run in between, and must not put an older record back over a newer update.
  std::jthread reader([&] {
    for (int i = 0; i < kRounds; ++i) load_settings(*shell_);
  });
  // A jthread would otherwise join only at the end of the test, after the final load below.
  a.join();
  b.join();
  reader.join();
  auto s = load_settings(*shell_);
  // With 40 rounds on top of the defaults of 5 and 60, the totals are 45 and 100; a lost update
  // leaves one of them lower.
  EXPECT_EQ(s.history_limit, 5u + kRounds);
  EXPECT_EQ(s.paste_delay_ms, 60u + kRounds);
}

// Every form of a settings file that cannot be used is kept aside, the run starts from the
// defaults and writes them, and the window is told once where the old file went.
TEST_F(SettingsStore, AnUnusableFileIsKeptAsideAndToldOnce) {
  std::string many = R"({"settings": {}, "x": [)";
  // With the closing element added below, the array holds one more value than the bound, in
  // otherwise valid JSON.
  for (size_t i = 0; i < platform::kMaxStoreValues; ++i) many += "[],";
  many += "[]]}";
  // The device would yield bytes without end and the FIFO has no writer, so the load must turn
  // both down without reading them like a file. The UTF-16 row gives its length of 6 because the
  // text contains zero bytes.
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"a link to itself", [](const fs::path& f) { fs::create_symlink(f, f); }},
      {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"nested too deep",
       [](const fs::path& f) { std::ofstream(f) << "{\"settings\": " << std::string(300, '[') << std::string(300, ']') << "}"; }},
      {"more values than a store holds", [&](const fs::path& f) { std::ofstream(f) << many; }},
      {"not UTF-8", [](const fs::path& f) { std::ofstream(f) << "{\"settings\": {\"selected_model\": \"\xff\"}}"; }},
      {"UTF-16", [](const fs::path& f) { std::ofstream(f) << std::string("\xff\xfe{\0}\0", 6); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    make(file());
    EXPECT_EQ(load_settings(*shell_), get_default_settings());
    auto aside = take_kept_aside_settings(*shell_);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->file.parent_path(), file().parent_path());
    EXPECT_TRUE(aside->file.filename().string().starts_with("settings_store.json.corrupt-")) << aside->file;
    // Looks at the entry itself: following the link that points to itself would be an error, not
    // an answer.
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside->file)));
    EXPECT_FALSE(aside->reason.empty());
    // Taking the notice clears it, so a second call returns nothing.
    EXPECT_FALSE(take_kept_aside_settings(*shell_));
    // The defaults are in a file of their own, which the next start reads.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_EQ(Json::parse(read_file())[kSettingsKey], get_default_settings().serialize());
  }
  // Moving the link aside must leave the device it pointed to untouched.
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// A listing reads the settings and leaves the file, damaged or not, exactly as it was.
TEST_F(SettingsStore, AListingLeavesTheSettingsFileAsItFoundIt) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no file", std::nullopt},
      {"settings of an older version", R"({"settings": {"selected_model": "m"}})"},
      {"a damaged file", R"({"settings": {)"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    SetUp();
    if (text) write_file(*text);
    // Has to come before the first load, which would otherwise write the defaults, migrate the old
    // record or move the damaged file.
    read_settings_only(*shell_);
    EXPECT_EQ(load_settings_without_keys(*shell_).selected_model, text && text->find("\"m\"") != std::string::npos ? "m" : "");
    // A choice made meanwhile (a model picked by itself) holds for the run only.
    ASSERT_TRUE(update_settings(*shell_, [](AppSettings& s) { s.selected_model = "picked"; }));
    EXPECT_EQ(load_settings_without_keys(*shell_).selected_model, "picked");
    // Forces any pending save now, so an unchanged file means that none was due, not that it was
    // still waiting.
    flush_settings();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
    // The exact listing also rules out a kept-aside copy or a leftover temporary file beside the
    // settings.
    EXPECT_EQ(names, text ? std::vector<std::string>{kSettingsFileName} : std::vector<std::string>{});
    if (text) {
      EXPECT_EQ(read_file(), *text);
    }
    EXPECT_FALSE(take_kept_aside_settings(*shell_));
  }
}

TEST_F(SettingsStore, StoreThatCannotBeOpenedEndsTheProgram) {
  // GoogleTest restores its flags after each test, so the style set in the earlier test does not
  // carry over.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto no_dirs = platform::FakeShell::create();  // no data folder can be resolved
  EXPECT_EXIT(load_settings(*no_dirs), ::testing::ExitedWithCode(101), "Failed to initialize store");
}

}  // namespace
}  // namespace murvelle::settings
