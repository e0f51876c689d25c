// The application commands through a real dispatcher, on a fake shell with its own data folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "commands/app/app_commands.hpp"
#include "lib/logging.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/opener.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::commands::app {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Takes the opener's place and keeps every path it is asked to open, so that tests can check which
// folders were requested and in what order without a desktop.
class RecordingOpener final : public platform::Opener {
 public:
  // The path is recorded before the failure is looked at, so a refused request also shows up in
  // the list.
  Result<void> open_path(const fs::path& path) override {
    opened.push_back(path);
    if (failure) return fail(*failure);
    return {};
  }
  std::vector<fs::path> opened;
  // While this is set, each request fails with this text. It stays set until a test clears it.
  std::optional<std::string> failure;
};

// The order of the members matters. The shell is created on the temporary folder and the
// dispatcher on the shell, so each must be declared after the one it uses. The temporary folder,
// declared first, is also destroyed last.
class AppCommandsTest : public ::testing::Test {
 protected:
  // The opener is registered under its interface type, hence the explicit template argument. The
  // commands get empty hooks here, which is what makes the window and cancel commands answer with
  // an error later on.
  void SetUp() override {
    fs::create_directories(temp_.path() / "data");
    shell_->manage<platform::Opener>(opener_);
    ASSERT_TRUE(register_app_commands(dispatcher_, {}));
  }
  // The file log level is shared by the whole process and set_log_level changes it, so the value
  // from before the test is put back.
  void TearDown() override { logging::FILE_LOG_LEVEL.store(saved_level_); }

  // Sends one request and hands back its reply. An unknown command becomes the command_not_found
  // error. The callback writes to a local by reference, so the reply has to arrive before this
  // returns; a command that has not answered by then fails the expectation and yields "no reply".
  Result<Json> call(const std::string& command, Json args = nullptr, const std::string& window = "main") {
    std::optional<Result<Json>> got;
    const bool known = dispatcher_.dispatch({window, command, std::move(args)}, [&](Result<Json> r) { got = r; });
    if (!known) return fail(ipc::command_not_found(command));
    EXPECT_TRUE(got.has_value()) << command << " is synchronous";
    return got.value_or(fail("no reply"));
  }
  settings::AppSettings stored() { return settings::load_settings(*shell_); }

  testing::AppTempDir temp_{"app_commands"};
  std::shared_ptr<platform::FakeShell> shell_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  ipc::Dispatcher dispatcher_{shell_};
  // Read while the fixture is being built, before SetUp or any command can change the level.
  uint8_t saved_level_ = logging::FILE_LOG_LEVEL.load();
};

TEST_F(AppCommandsTest, SetLogLevelTakesNamesInAnyCaseAndNumbersOneToFive) {
  // A refusal is this frame, then the reason, then usually the expected part. The unknown name
  // brings its own list of variants, so the expected part cannot be folded into the frame.
  const std::string frame = "invalid args `level` for command `set_log_level`: ";
  const std::string expected = ", expected a string or integer representing log level";
  struct Case {
    Json level;
    std::optional<settings::LogLevel> stored;  // none: refused
    std::string error;
  };
  // 0 and 6 lie just outside the range and count as invalid values, while -1 is refused for its
  // type, like a fraction or a boolean. An unknown name such as "verbose" gets a third kind of
  // message.
  const Case cases[] = {
      {"INFO", settings::LogLevel::Info, ""},
      {3, settings::LogLevel::Info, ""},
      {1, settings::LogLevel::Trace, ""},
      {"Error", settings::LogLevel::Error, ""},
      {0, std::nullopt, frame + "invalid value: integer `0`" + expected},
      {6, std::nullopt, frame + "invalid value: integer `6`" + expected},
      {-1, std::nullopt, frame + "invalid type: integer `-1`" + expected},
      {2.5, std::nullopt, frame + "invalid type: floating point `2.5`" + expected},
      {true, std::nullopt, frame + "invalid type: boolean `true`" + expected},
      {nullptr, std::nullopt, frame + "invalid type: null" + expected},
      {"verbose", std::nullopt,
       frame + "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
  };
  for (const auto& c : cases) {
    // Start each row from a known level, so a refusal shows that nothing changed.
    ASSERT_TRUE(call("set_log_level", {{"level", "warn"}}));
    auto reply = call("set_log_level", {{"level", c.level}});
    // A refused row has no level of its own and falls back to the one set at the top of the loop:
    // after 6, both the stored and the applied level must still be warn.
    const auto want = c.stored.value_or(settings::LogLevel::Warn);
    if (c.stored) {
      ASSERT_TRUE(reply) << c.level.dump() << ": " << reply.error();
      EXPECT_EQ(reply->dump(), "null");
    } else {
      ASSERT_FALSE(reply) << c.level.dump();
      EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_EQ(stored().log_level, want) << c.level.dump();
    // The file log level runs opposite to the enum: the larger the enum's number, the smaller the
    // value held here.
    EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), 5 - static_cast<int>(want)) << c.level.dump();
  }
  // With the key absent the frame is the same, but neither list of accepted values follows.
  EXPECT_EQ(call("set_log_level", Json::object()).error(),
            frame + "command set_log_level missing required key level");
}

TEST_F(AppCommandsTest, ALogLevelThatCannotBeSavedIsNotApplied) {
  ASSERT_TRUE(call("set_log_level", {{"level", "warn"}}));
  const fs::path file = *settings::settings_store_path(*shell_);
  // The file's place is taken by a folder: no write can replace it.
  fs::remove(file);
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it away
  // either.
  fs::create_directories(file / "occupied");
  auto reply = call("set_log_level", {{"level", "trace"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to save settings to disk: ")) << reply.error();
  EXPECT_EQ(stored().log_level, settings::LogLevel::Warn);
  // Saving has to come before applying. If the level were applied first, trace would show here
  // although the command failed.
  EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), 5 - static_cast<int>(settings::LogLevel::Warn));
  fs::remove_all(file);
}

TEST_F(AppCommandsTest, ConstantAnswers) {
  EXPECT_EQ(call("is_laptop")->dump(), "false");
  EXPECT_EQ(call("check_apple_intelligence_available")->dump(), "false");
  EXPECT_EQ(call("is_portable")->dump(), "false");
}

// Settings that cannot reach their file are told with the file and the reason; kept ones with nothing.
TEST_F(AppCommandsTest, SettingsStorageProblemNamesTheFileAndTheReason) {
  // Without a failed save the answer is an empty array. After one it holds exactly two items, the
  // path and then the reason.
  EXPECT_EQ(call("get_settings_storage_problem")->dump(), "[]");
  const fs::path file = temp_.path() / "data" / settings::kSettingsFileName;
  std::ofstream(file) << R"({"settings":{}})";
  // Only the file loses its write permission; the folder around it is left as it was. The update
  // is expected to fail because of the file's own mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.debug_mode = true; }));
  auto problem = call("get_settings_storage_problem");
  ASSERT_TRUE(problem) << problem.error();
  ASSERT_EQ(problem->size(), 2u) << problem->dump();
  EXPECT_EQ((*problem)[0], file.string());
  EXPECT_NE((*problem)[1].get<std::string>().find("read-only"), std::string::npos) << problem->dump();
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
}

// A settings file that could not be used is told once: where it was kept and why.
TEST_F(AppCommandsTest, ASettingsFileKeptAsideIsToldOnce) {
  const fs::path file = temp_.path() / "data" / settings::kSettingsFileName;
  // A link that points to itself can never be resolved, so reading it fails whatever the user's
  // permissions are.
  fs::create_symlink(file, file);
  // Loading is the step that sets the file aside and falls back to the defaults, so it has to
  // happen before the command is asked about it.
  EXPECT_EQ(stored(), settings::get_default_settings());
  auto told = call("get_settings_kept_aside");
  ASSERT_TRUE(told) << told.error();
  ASSERT_EQ(told->size(), 2u) << told->dump();
  const fs::path kept = (*told)[0].get<std::string>();
  EXPECT_EQ(kept.parent_path(), file.parent_path());
  // The link itself was moved within the same folder, not followed; is_symlink looks at the entry
  // without resolving it.
  EXPECT_TRUE(fs::is_symlink(kept)) << kept;
  EXPECT_EQ((*told)[1], "Too many levels of symbolic links");
  // The first answer uses up the notice, so the second is empty.
  EXPECT_EQ(call("get_settings_kept_aside")->dump(), "[]");
}

TEST_F(AppCommandsTest, FoldersAreReportedAndOpenedUncreated) {
  const fs::path data = temp_.path() / "data", logs = temp_.path() / "logs";
  EXPECT_EQ(call("get_app_dir_path")->get<std::string>(), data.string());
  EXPECT_EQ(call("get_log_dir_path")->get<std::string>(), logs.string());
  EXPECT_EQ(call("open_log_dir")->dump(), "null");
  EXPECT_EQ(call("open_app_data_dir")->dump(), "null");
  EXPECT_EQ(call("open_recordings_folder")->dump(), "null");
  // Comparing the whole list checks the order and also that nothing else was opened.
  EXPECT_EQ(opener_->opened, (std::vector<fs::path>{logs, data, data / "recordings"}));
  // Opening must not create a missing folder. The data folder is left out because SetUp made it.
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_FALSE(fs::exists(data / "recordings"));

  opener_->failure = "no handler for folders";
  EXPECT_EQ(call("open_log_dir").error(), "Failed to open log directory: no handler for folders");
  EXPECT_EQ(call("open_app_data_dir").error(), "Failed to open app data directory: no handler for folders");
  EXPECT_EQ(call("open_recordings_folder").error(), "Failed to open recordings folder: no handler for folders");
}

TEST_F(AppCommandsTest, FolderFailuresNameTheFolder) {
  auto bare = platform::FakeShell::create();  // knows no per-user folders
  ipc::Dispatcher d(bare);
  ASSERT_TRUE(register_app_commands(d, {}));
  // An opener is available here, so the empty list at the end shows that the commands stopped at
  // the folder lookup.
  bare->manage<platform::Opener>(opener_);
  // value() throws when no reply came, so an unknown or late command cannot pass unnoticed.
  auto run = [&](const char* command) {
    std::optional<Result<Json>> got;
    d.dispatch({"main", command, nullptr}, [&](Result<Json> r) { got = r; });
    return got.value();
  };
  EXPECT_EQ(run("get_app_dir_path").error(), "Failed to get app data directory: unknown path");
  // The recordings folder lies inside the data folder, so the error names the data folder, the
  // part that could not be found.
  EXPECT_EQ(run("open_recordings_folder").error(), "Failed to get app data directory: unknown path");
  EXPECT_EQ(run("open_app_data_dir").error(), "Failed to get app data directory: unknown path");
  EXPECT_EQ(run("get_log_dir_path").error(), "Failed to get log directory: unknown path");
  EXPECT_EQ(run("open_log_dir").error(), "Failed to get log directory: unknown path");
  EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(AppCommandsTest, SettingsRepliesAndTheOverlaysCopyWithoutKeys) {
  // A key goes into each of the three places that hold one, and push_to_talk serves as an ordinary
  // field that must survive the copy.
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) {
    s.api_key = "sk-cloud";
    s.post_process_api_keys["openai"] = "sk-openai";
    s.push_to_talk = false;
    settings::LlmConfig config;
    config.id = "c1";
    config.api_key = "sk-llm";
    s.llm_configs.push_back(config);
  }));
  auto main = call("get_app_settings", {{"unrelated", 1}});
  ASSERT_TRUE(main) << main.error();
  EXPECT_EQ((*main)["api_key"], "sk-cloud");
  EXPECT_EQ((*main)["push_to_talk"], false);
  // The label of the asking window decides which copy is sent. Key entries stay in place with
  // empty text, so "openai" is still listed.
  auto overlay = call("get_app_settings", nullptr, kOverlayWindowLabel);
  ASSERT_TRUE(overlay);
  EXPECT_EQ((*overlay)["api_key"], "");
  EXPECT_EQ((*overlay)["post_process_api_keys"]["openai"], "");
  EXPECT_EQ((*overlay)["llm_configs"][0]["api_key"], "");
  EXPECT_EQ((*overlay)["push_to_talk"], false);
  // All three test keys start with "sk-", so one search of the whole reply finds a key left
  // anywhere.
  EXPECT_EQ(overlay->dump().find("sk-"), std::string::npos);

  auto defaults = call("get_default_settings");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->dump(), Json::parse(settings::default_app_settings().to_json_text()).dump());
  EXPECT_EQ(stored().push_to_talk, false) << "the defaults leave the stored settings alone";
}

TEST_F(AppCommandsTest, UpdateCheckAsksThePagesOnlyWhenEnabled) {
  // Counts over everything the shell has emitted so far, so the figure adds up across calls and
  // must stay at 2 once checks are off.
  auto checks = [&] {
    size_t n = 0;
    for (const auto& e : shell_->emitted()) n += e.event == "check-for-updates";
    return n;
  };
  EXPECT_EQ(call("trigger_update_check")->dump(), "null");
  EXPECT_EQ(call("trigger_update_check")->dump(), "null");
  EXPECT_EQ(checks(), 2u);
  ASSERT_TRUE(settings::update_settings(*shell_, [](settings::AppSettings& s) { s.update_checks_enabled = false; }));
  // With checks off the command still succeeds; only the event is missing.
  EXPECT_EQ(call("trigger_update_check")->dump(), "null");
  EXPECT_EQ(checks(), 2u);
}

TEST_F(AppCommandsTest, WindowAndCancelCommandsNeedTheirHooks) {
  EXPECT_EQ(call("show_main_window_command").error(), "show_main_window_command is not available in this build");
  EXPECT_EQ(call("cancel_operation").error(), "cancel_operation is not available in this build");
  // The fixture's dispatcher was registered without hooks, so a second shell and dispatcher are
  // needed to try them.
  auto other = platform::FakeShell::create(temp_.path());
  ipc::Dispatcher d(other);
  int shown = 0, cancelled = 0;
  ASSERT_TRUE(register_app_commands(d, {[&](platform::Shell&) { ++shown; }, [&](platform::Shell&) { ++cancelled; }}));
  // Errors are collected as text beside the replies, so a failing command shows its reason in the
  // comparison.
  std::vector<std::string> replies;
  for (const char* c : {"show_main_window_command", "cancel_operation"})
    d.dispatch({"main", c, nullptr}, [&](Result<Json> r) { replies.push_back(r ? r->dump() : r.error()); });
  EXPECT_EQ(replies, (std::vector<std::string>{"null", "null"}));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace murvelle::commands::app
