// The desktop set-up's own steps on the fake shell: the overlay flag, launch at login and a
// manager that cannot be built.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autostart/autostart.hpp"
#include "lib/startup.hpp"
#include "managers/audio/mic_level.hpp"
#include "platform/fake/fake_monitors.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/app_temp_dir.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle {
namespace {

using platform::FakeShell;

// Stands in for the login item and notes, in order, which call the set-up made. Both calls report
// success, so the start goes on as if the change had been applied.
struct SpyLaunchAtLogin final : autostart::LaunchAtLogin {
  std::vector<std::string> calls;
  Result<void> enable() override {
    calls.push_back("enable");
    return {};
  }
  Result<void> disable() override {
    calls.push_back("disable");
    return {};
  }
};

// Runs the real assembly on a fake shell. A test goes through `start` when it only needs settings,
// or through `start_in` when it must prepare the folder itself; both leave the exit code in
// `code_` and the latest spy in `launch_`.
class CoreSetup : public ::testing::Test {
 protected:
  std::shared_ptr<FakeShell> start(const nlohmann::json& settings) {
    // Each call gets a folder of its own, so two starts in one test share no settings. The folder
    // object sits behind a `unique_ptr` and stays put when `roots_` grows.
    const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
    std::filesystem::create_directories(root / "data");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // shell runs.
    std::ofstream(root / "data" / "settings_store.json") << nlohmann::json{{"settings", settings}}.dump();
    return start_in(root);
  }
  std::shared_ptr<FakeShell> start_in(const std::filesystem::path& root) {
    auto shell = FakeShell::create(root);
    shells_.push_back(shell);
    // A new spy for each start: its list then holds the calls of that start alone.
    launch_ = std::make_shared<SpyLaunchAtLogin>();
    // Has to be in place before `assemble_shell` and `run`, which are to find the spy.
    shell->manage<autostart::LaunchAtLogin>(launch_);
    cli::CliArgs args;
    startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
    code_ = shell->run();
    return shell;
  }
  // Shuts the coordinators down while the shells and their folders still exist, since members are
  // destroyed only after this. A start that failed early may have no coordinator, hence
  // `try_state`.
  void TearDown() override {
    for (auto& shell : shells_)
      if (auto c = shell->try_state<transcription_coordinator::TranscriptionCoordinator>()) c->shutdown();
  }
  // Not 0 until a run has ended, so a check for success cannot pass without one.
  int code_ = -1;
  std::shared_ptr<SpyLaunchAtLogin> launch_;
  std::vector<std::unique_ptr<testing::AppTempDir>> roots_;
  // Declared after `roots_` and therefore destroyed first: the fixture lets go of its shells
  // before their folders.
  std::vector<std::shared_ptr<FakeShell>> shells_;
};

TEST_F(CoreSetup, OverlayFlagFollowsTheStyle) {
  for (auto [style, enabled] : {std::pair{"none", false}, {"minimal", true}, {"live", true}}) {
    // The flag is global, so it first gets the opposite of the expected value. For "none" it
    // starts as true and must end as false; a set-up that left it alone would fail.
    managers::audio::overlay_enabled.store(!enabled);
    start({{"overlay_style", style}});
    ASSERT_EQ(code_, 0);
    EXPECT_EQ(managers::audio::overlay_enabled.load(), enabled) << style;
  }
}

TEST_F(CoreSetup, LaunchAtLoginIsAppliedAtEveryStart) {
  start({{"autostart_enabled", true}});
  EXPECT_EQ(launch_->calls, std::vector<std::string>{"enable"});
  start({{"autostart_enabled", false}});
  EXPECT_EQ(launch_->calls, std::vector<std::string>{"disable"});
}

TEST_F(CoreSetup, AHistoryThatCannotOpenEndsTheStartWithItsMessage) {
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  // A folder takes the place of the database file, so opening it must fail.
  std::filesystem::create_directories(root / "data" / "history.db");
  auto shell = start_in(root);
  EXPECT_NE(code_, 0);
  EXPECT_NE(shell->fatal_message().find("Failed to initialize history manager: "), std::string::npos)
      << shell->fatal_message();
  EXPECT_TRUE(launch_->calls.empty());  // nothing after the managers ran
}

TEST_F(CoreSetup, TheOverlayIsCreatedHiddenWithTheCore) {
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  auto shell = FakeShell::create(root);
  shells_.push_back(shell);
  // Built by hand instead of through `start_in`, because the monitors must be managed before the
  // shell is assembled.
  auto monitors = std::make_shared<platform::FakeMonitors>();
  monitors->set({{"screen", 0, 0, 1280, 800, 1.0}});
  shell->manage<platform::Monitors>(monitors);
  cli::CliArgs args;
  startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
  ASSERT_EQ(shell->run(), 0) << shell->fatal_message();
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "recording_overlay"}));
  auto overlay = shell->fake_window("recording_overlay");
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->options().visible);
  EXPECT_FALSE(overlay->visible());
  EXPECT_TRUE(shell->fake_window("main")->visible());
}

TEST_F(CoreSetup, LinkedRecordingsAndModelsAreReadableToThePages) {
  namespace fs = std::filesystem;
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  fs::create_directories(root / "elsewhere" / "rec");
  std::ofstream(root / "elsewhere" / "rec" / "a.wav") << "RIFF";
  fs::create_directories(root / "store" / "m");
  std::ofstream(root / "store" / "m" / "w.bin") << "W";
  fs::create_directories(root / "data" / "models" / "plain");
  std::ofstream(root / "data" / "models" / "plain" / "p.bin") << "P";
  fs::create_directory_symlink(root / "elsewhere" / "rec", root / "data" / "recordings");
  fs::create_directory_symlink(root / "store" / "m", root / "data" / "models" / "linked");
  auto shell = start_in(root);
  ASSERT_EQ(code_, 0) << shell->fatal_message();
  // Asks as the "main" page would. The bytes come back as a JSON array of numbers, so "RIFF" is
  // 82, 73, 70, 70.
  auto read = [&](const fs::path& p) { return shell->invoke("main", "plugin:fs|read_file", {{"path", p.string()}}); };
  auto wav = read(root / "data" / "recordings" / "a.wav");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(*wav, platform::Json(std::vector<uint8_t>{'R', 'I', 'F', 'F'}));
  auto model = read(root / "data" / "models" / "linked" / "w.bin");
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(*model, platform::Json(std::vector<uint8_t>{'W'}));
  // Only what the links lead to: a plain model folder stays outside the pages' reach.
  EXPECT_FALSE(read(root / "data" / "models" / "plain" / "p.bin"));
  // Read as plain text, this path leads to `data`; followed through the link, it leads to the
  // root. Both lie outside the link's target, so the read must be refused.
  EXPECT_FALSE(read(root / "data" / "models" / "linked" / ".." / ".." / "settings_store.json"));
}

}  // namespace
}  // namespace murvelle
