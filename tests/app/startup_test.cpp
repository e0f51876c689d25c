#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/action_map.hpp"
#include "ipc/events.hpp"
#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/resources.hpp"
#include "app/logging_plugin.hpp"
#include "app/desktop/setup.hpp"
#include "app/startup.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/tray.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle {
namespace {

using platform::FakeShell;

cli::CliArgs args_with(void (*set)(cli::CliArgs&)) {
  cli::CliArgs a;
  if (set) set(a);
  return a;
}

TEST(StartFlags, FullStartAndHeadless) {
  struct Case {
    const char* name;
    void (*set)(cli::CliArgs&);
    bool full_start, headless;
  };
  const Case cases[] = {
      {"none", nullptr, true, false},
      {"debug/hidden/no-tray", [](cli::CliArgs& a) { a.debug = a.start_hidden = a.no_tray = true; }, true, false},
      {"model alone", [](cli::CliArgs& a) { a.model = "m"; a.repeat = 2; a.json = true; }, true, false},
      {"toggle", [](cli::CliArgs& a) { a.toggle_transcription = true; }, false, false},
      {"toggle pp", [](cli::CliArgs& a) { a.toggle_post_process = true; }, false, false},
      {"cancel", [](cli::CliArgs& a) { a.cancel = true; }, false, false},
      {"file", [](cli::CliArgs& a) { a.transcribe_file = "x.wav"; }, false, true},
      {"devices", [](cli::CliArgs& a) { a.list_devices = true; }, false, true},
      {"models", [](cli::CliArgs& a) { a.list_models = true; }, false, true},
  };
  for (const auto& c : cases) {
    auto f = startup::compute_start_flags(args_with(c.set));
    EXPECT_EQ(f.full_start, c.full_start) << c.name;
    EXPECT_EQ(f.headless, c.headless) << c.name;
  }
}

TEST(ShellAssembly, PluginsInOrderSingleInstanceOnlyForDesktop) {
  for (bool headless : {false, true}) {
    auto shell = FakeShell::create();
    startup::Assembly assembly{{}, {true, headless}, nullptr, nullptr, {}};
    startup::assemble_shell(*shell, assembly);
    std::vector<std::string> expected{"app", "resources", "dialog", "log"};
    if (!headless) expected.push_back("single-instance");
    for (const char* n : {"crash-reporter", "fs", "process", "updater", "os", "clipboard-manager",
                          "macos-permissions", "opener", "store", "global-shortcut", "autostart"})
      expected.push_back(n);
    EXPECT_EQ(shell->plugin_names(), expected) << "headless=" << headless;
    // A plugin still without its subsystem says so to a page.
    EXPECT_EQ(shell->invoke("main", "plugin:dialog|ask", {{"message", "Delete?"}}).error(),
              "plugin:dialog|ask is not available in this build");
    EXPECT_TRUE(shell->has_setup_hook());
    EXPECT_TRUE(shell->has_window_event_handler());
    EXPECT_TRUE(shell->has_invoke_handler());
  }
}

// The log plugin is set up before the single-instance check: a check that cannot even start
// (another user's or a broken instance folder) ends the start and is in the log file.
TEST(ShellAssembly, APluginThatFailsItsSetUpReachesTheLogFile) {
  testing::AppTempDir dir{"plugin_failure"};
  std::ofstream(dir.path() / "blocker") << "a file where the instance folder goes";
  logging::LoggingConfig config;
  config.log_dir = dir.path() / "logs";
  std::FILE* console = std::tmpfile();
  config.console_stream = console;
  auto shell = FakeShell::create(dir.path());
  startup::Assembly assembly{{}, {true, false}, std::make_shared<logging::LogPlugin>(config), nullptr, {},
                             dir.path() / "blocker" / "instance"};
  startup::assemble_shell(*shell, assembly);
  EXPECT_EQ(shell->run(), 101);
  logging::stop_logging();
  std::fclose(console);
  std::ifstream in(dir.path() / "logs" / logging::kLogFileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[murvelle_lib][ERROR] error while building the application: plugin single-instance: "),
            std::string::npos)
      << text.str();
}

class DesktopSetup : public ::testing::Test {
 protected:
  // Each start has a data folder of its own; `settings`, when given, is the stored
  // settings object found there.
  std::shared_ptr<FakeShell> start(cli::CliArgs args, bool with_tray = false,
                                   const nlohmann::json& settings = nullptr,
                                   std::optional<std::filesystem::path> resources = std::nullopt) {
    const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("desktop_setup"))->path();
    std::filesystem::create_directories(root / "data");
    if (!settings.is_null())
      std::ofstream(root / "data" / "settings_store.json") << nlohmann::json{{"settings", settings}}.dump();
    auto shell = FakeShell::create(root);
    if (with_tray) shell->manage<platform::TrayIcon>(std::make_shared<NullTray>());
    if (resources) shell->manage(std::make_shared<managers::audio::ResourceFolder>(managers::audio::ResourceFolder{*resources}));
    startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
    code_ = shell->run();
    shells_.push_back(shell);
    return shell;
  }
  // No task of a start outlives its test: cancel-key changes hold the shell while they run.
  void TearDown() override {
    for (auto& shell : shells_) actions::shut_down_dictation(*shell);
  }
  struct NullTray : platform::TrayIcon {
    Result<void> set_visible(bool) override { return {}; }
  };
  int code_ = -1;
  std::vector<std::unique_ptr<testing::AppTempDir>> roots_;  // outlive the shells of the test
  std::vector<std::shared_ptr<FakeShell>> shells_;
};

TEST_F(DesktopSetup, CreatesHiddenMainWindowThenShowsIt) {
  auto shell = start({});
  ASSERT_EQ(code_, 0) << shell->fatal_message();
  auto main = shell->fake_window("main");
  ASSERT_TRUE(main);
  const auto& o = main->options();
  EXPECT_EQ(o.url_path, "/");
  EXPECT_EQ(o.title, "Murvelle");
  EXPECT_EQ(o.width, 680);
  EXPECT_EQ(o.height, 570);
  EXPECT_EQ(o.min_width, 680);
  EXPECT_EQ(o.min_height, 570);
  EXPECT_TRUE(o.resizable);
  EXPECT_FALSE(o.visible);
  EXPECT_FALSE(o.data_directory);  // per-user start: the shell's default
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"set_theme", "unminimize", "show", "set_focus"}));
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->theme());  // theme "system": follow the desktop

  auto registry = shell->try_state<ipc::EventRegistry>();
  ASSERT_TRUE(registry);
  // Entered in name order.
  EXPECT_EQ(registry->names(), (std::vector<std::string>{"history-update-payload", "stream-phase-event",
                                                          "stream-text-event"}));
}

TEST_F(DesktopSetup, LogLevelsFromDebugFlag) {
  start({});
  EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), 4);
  EXPECT_FALSE(logging::WEBVIEW_LOG_ENABLED.load());
  start(args_with([](cli::CliArgs& a) { a.debug = true; }));
  EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), 5);
  EXPECT_TRUE(logging::WEBVIEW_LOG_ENABLED.load());
  logging::FILE_LOG_LEVEL = 4;
  logging::WEBVIEW_LOG_ENABLED = false;
}

TEST_F(DesktopSetup, StoredThemeAndLogLevelsWithDebugFlagForThisRunOnly) {
  struct Case {
    const char* settings;
    bool debug_flag;
    uint8_t file_level;
    bool webview;
  };
  const Case cases[] = {
      {R"({"theme":"dark","log_level":"error"})", false, 1, false},
      {R"({"theme":"dark","log_level":"error"})", true, 5, true},
      {R"({"theme":"dark","log_level":"info","debug_mode":true})", false, 3, true},
  };
  for (const auto& c : cases) {
    cli::CliArgs args;
    args.debug = c.debug_flag;
    auto shell = start(args, false, nlohmann::json::parse(c.settings));
    EXPECT_EQ(shell->fake_window("main")->theme(), platform::WindowTheme::Dark);
    EXPECT_EQ(logging::FILE_LOG_LEVEL.load(), c.file_level) << c.settings << c.debug_flag;
    EXPECT_EQ(logging::WEBVIEW_LOG_ENABLED.load(), c.webview) << c.settings << c.debug_flag;
    auto stored = settings::load_settings(*shell);  // --debug is never saved
    EXPECT_EQ(stored.log_level, nlohmann::json::parse(c.settings)["log_level"] == "error"
                                    ? settings::LogLevel::Error
                                    : settings::LogLevel::Info);
    EXPECT_EQ(stored.debug_mode, !nlohmann::json::parse(c.settings)["debug_mode"].is_null());
  }
  logging::FILE_LOG_LEVEL = 4;
  logging::WEBVIEW_LOG_ENABLED = false;
}

TEST_F(DesktopSetup, HiddenStartOnlyWithATrayIcon) {
  struct Case {
    bool flag_hidden, setting_hidden, show_tray_icon, no_tray, tray, shown;
  };
  const Case cases[] = {
      {false, false, true, false, true, true},
      {true, false, true, false, true, false},
      {false, true, true, false, true, false},  // the setting hides like the flag
      {false, true, false, false, true, true},  // no tray icon wanted
      {true, false, true, true, true, true},    // --no-tray: nothing would bring the window back
      {true, false, true, false, false, true},  // no tray icon exists
  };
  for (const auto& c : cases) {
    cli::CliArgs args;
    args.start_hidden = c.flag_hidden;
    args.no_tray = c.no_tray;
    auto shell = start(args, c.tray,
                       {{"start_hidden", c.setting_hidden}, {"show_tray_icon", c.show_tray_icon}});
    EXPECT_EQ(shell->fake_window("main")->visible(), c.shown)
        << c.flag_hidden << c.setting_hidden << c.show_tray_icon << c.no_tray << c.tray;
  }
}

TEST_F(DesktopSetup, WindowCreationFailureEndsStartUp) {
  auto shell = FakeShell::create();
  shell->set_create_window_failure("no web view runtime");
  startup::assemble_shell(*shell, {{}, {}, nullptr, nullptr});
  EXPECT_EQ(shell->run(), 101);
  EXPECT_EQ(shell->fatal_message(),
            "Failed to setup app: error encountered during setup hook: no web view runtime");
}

TEST_F(DesktopSetup, CommandsReachTheDispatcherAndUnknownNamesAreRejected) {
  auto shell = start({});
  auto known = shell->invoke("main", "get_app_settings");
  ASSERT_TRUE(known) << known.error();
  EXPECT_TRUE(known->is_object());
  auto unknown = shell->invoke("main", "Get_app_settings");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Command Get_app_settings not found");
}

TEST_F(DesktopSetup, TheOverlayMayOnlyReadSettingsAndCancel) {
  auto shell = start({});
  auto settings = shell->invoke("recording_overlay", "get_app_settings");
  ASSERT_TRUE(settings) << settings.error();
  // Passes the gate (its handler arrives with the dictation flow).
  auto cancel = shell->invoke("recording_overlay", "cancel_operation");
  if (!cancel) {
    EXPECT_EQ(cancel.error(), "cancel_operation is not available in this build");
  }
  for (const char* command : {"change_paste_method_setting", "change_external_script_path_setting", "is_portable"}) {
    auto refused = shell->invoke("recording_overlay", command);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), std::string("Command ") + command + " not allowed by ACL");
  }
  EXPECT_TRUE(shell->invoke("main", "is_portable"));
}

TEST_F(DesktopSetup, CloseRequestHidesAndKeepsTheWindow) {
  auto shell = start({}, true);
  platform::WindowEvent close;
  close.kind = platform::WindowEventKind::CloseRequested;
  EXPECT_TRUE(shell->fire_window_event("main", close));
  EXPECT_FALSE(shell->fake_window("main")->visible());
  EXPECT_FALSE(shell->exit_code());
}

// Nothing could bring a hidden window back or end the program without a tray item.
TEST_F(DesktopSetup, CloseRequestWithoutATrayItemEndsTheProgram) {
  struct Case {
    const char* name;
    bool tray;
    bool no_tray_flag;
  };
  for (const Case c : {Case{"no tray icon", false, false}, Case{"--no-tray", true, true}}) {
    cli::CliArgs args;
    args.no_tray = c.no_tray_flag;
    auto shell = start(args, c.tray);
    platform::WindowEvent close;
    close.kind = platform::WindowEventKind::CloseRequested;
    shell->fire_window_event("main", close);
    EXPECT_EQ(shell->exit_code(), std::optional<int>(0)) << c.name;
  }
}

// The program ends without destroying its managers. The voice model's pre-load, started once
// the window shows, must be over when the dictation is shut down: left running, it is inside
// ONNX Runtime while the runtime's statics are destroyed at exit. The model here is a pipe
// that holds the load until the test writes it (bytes that are no model) and closes it.
TEST_F(DesktopSetup, ShuttingDownWaitsForTheVoiceModelPreLoad) {
  testing::TempDir resources{"desktop_setup_vad"};
  const auto model = resources / managers::audio::kVadModelResource;
  std::filesystem::create_directories(model.parent_path());
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0) << std::strerror(errno);
  // Whether the load still has the pipe open: a writer can then open it without waiting.
  const auto load_reading = [&] {
    const int fd = ::open(model.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };

  auto shell = start({}, false, nullptr, resources.path());
  ASSERT_EQ(code_, 0) << shell->fatal_message();
  int writer = -1;
  for (int i = 0; i < 5000 && writer < 0; ++i) {
    writer = ::open(model.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(writer, 0) << "the pre-load never opened the model";

  auto shut_down = std::async(std::launch::async, [&] {
    actions::shut_down_dictation(*shell);
    return load_reading();
  });
  // Long enough for a shut-down that does not wait to have returned with the pipe still held.
  shut_down.wait_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::write(writer, "not a model", 11), 11);
  ::close(writer);
  EXPECT_FALSE(shut_down.get()) << "the shut-down returned while the model was still loading";
}

TEST(HeadlessSetup, CreatesNoWindow) {
  // The headless job thread ends the process, so run the start in a child.
  testing::AppTempDir temp{"murvelle-headless"};
  const auto root = temp.path();
  EXPECT_EXIT(
      {
        auto shell = FakeShell::create(root);
        cli::CliArgs args;
        args.list_models = true;
        startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
        shell->run();
        if (!shell->window_labels().empty()) std::_Exit(7);
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murvelle
