// The desktop set-up's own steps on the fake shell: the overlay flag, launch at login and a
// manager that cannot be built.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/action_map.hpp"
#include "autostart/autostart.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "lib/log_capture.hpp"
#include "app/desktop/mic_consent.hpp"
#include "app/desktop/migration.hpp"
#include "app/startup.hpp"
#include "live_transcription/live_session.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/fake/fake_monitors.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"
#include "platform/tray.hpp"
#include "tray/tray.hpp"
#include "support/app_temp_dir.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle {
namespace {

using platform::FakeShell;

struct SpyLaunchAtLogin final : autostart::LaunchAtLogin {
  std::vector<std::string> calls;
  std::weak_ptr<FakeShell> journal;  // also noted there when set
  Result<void> enable() override { return called("enable"); }
  Result<void> disable() override { return called("disable"); }
  Result<bool> is_enabled() const override { return !calls.empty() && calls.back() == "enable"; }
  Result<void> called(const std::string& what) {
    calls.push_back(what);
    if (auto shell = journal.lock()) shell->note("autostart " + what);
    return {};
  }
};

// A tray icon whose showing and hiding go to the shell's journal, with whether the overlay flag
// was already set.
struct JournalTray final : platform::TrayIcon {
  explicit JournalTray(std::weak_ptr<FakeShell> shell, bool host = true) : shell_(std::move(shell)), host_(host) {}
  bool host_available() const override { return host_; }
  Result<void> set_visible(bool visible) override {
    if (auto shell = shell_.lock())
      shell->note(std::string(visible ? "tray shown" : "tray hidden") +
                  (managers::audio::overlay_enabled.load() ? " (overlay on)" : ""));
    return {};
  }
  std::weak_ptr<FakeShell> shell_;
  bool host_;
};

// Built: an icon some desktop shows; NoHost: an icon no desktop shows yet; Refused: the tray
// service cannot make one.
enum class TrayKind { Built, NoHost, Refused };

void give_journal_tray(const std::shared_ptr<FakeShell>& shell, TrayKind kind = TrayKind::Built) {
  std::weak_ptr<FakeShell> weak = shell;
  shell->manage(std::make_shared<platform::TrayProvider>(platform::TrayProvider{
      [weak, kind](platform::TrayOptions) -> Result<std::shared_ptr<platform::TrayIcon>> {
        if (kind == TrayKind::Refused) return fail("no tray service");
        return std::make_shared<JournalTray>(weak, kind == TrayKind::Built);
      }}));
}

void give_screen(platform::Shell& shell) {
  auto monitors = std::make_shared<platform::FakeMonitors>();
  monitors->set({{"screen", 0, 0, 1280, 800, 1.0}});
  shell.manage<platform::Monitors>(monitors);
}

// Every log record goes to the shell's journal as "log <message>" as it is written; a start
// with --debug keeps that so after its log options apply. The levels are put back at the end.
class JournalLog {
 public:
  explicit JournalLog(const std::shared_ptr<FakeShell>& shell) {
    std::weak_ptr<FakeShell> weak = shell;
    logging::LoggingConfig config;
    config.console.rules.clear();
    config.webview = [weak](const std::string& message, logging::Level) {
      if (auto s = weak.lock()) s->note("log " + message);
    };
    logging::FILE_LOG_LEVEL = 5;
    logging::WEBVIEW_LOG_ENABLED = true;
    logging::start_logging(std::move(config));
  }
  ~JournalLog() {
    logging::stop_logging();
    logging::FILE_LOG_LEVEL = 4;
    logging::WEBVIEW_LOG_ENABLED = false;
  }
  JournalLog(const JournalLog&) = delete;
  JournalLog& operator=(const JournalLog&) = delete;
};

// The journal's entries that are among `wanted`, in the order they happened.
std::vector<std::string> seen_of(const FakeShell& shell, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  for (const auto& entry : shell.journal())
    if (std::find(wanted.begin(), wanted.end(), entry) != wanted.end()) seen.push_back(entry);
  return seen;
}

class CoreSetup : public ::testing::Test {
 protected:
  std::shared_ptr<FakeShell> start(const nlohmann::json& settings) {
    const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
    std::filesystem::create_directories(root / "data");
    std::ofstream(root / "data" / "settings_store.json") << nlohmann::json{{"settings", settings}}.dump();
    return start_in(root);
  }
  std::shared_ptr<FakeShell> start_in(const std::filesystem::path& root) {
    auto shell = FakeShell::create(root);
    shells_.push_back(shell);
    launch_ = std::make_shared<SpyLaunchAtLogin>();
    shell->manage<autostart::LaunchAtLogin>(launch_);
    cli::CliArgs args;
    startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
    code_ = shell->run();
    return shell;
  }
  void TearDown() override {
    for (auto& shell : shells_) actions::shut_down_dictation(*shell);
  }
  int code_ = -1;
  std::shared_ptr<SpyLaunchAtLogin> launch_;
  std::vector<std::unique_ptr<testing::AppTempDir>> roots_;
  std::vector<std::shared_ptr<FakeShell>> shells_;
};

// The managers are all built before any is registered, then registered in one fixed order with
// the tray's state and the live session's slot; the tray icon, its hiding, launch at login and
// the overlay window follow. A manager that cannot be built leaves none of it behind.
TEST_F(CoreSetup, RegistersItsStateInOrderAfterBuildingEveryManager) {
  using S = FakeShell;
  const std::vector<std::string> order{
      S::state_entry<managers::audio::AudioRecordingManager>(),
      S::state_entry<managers::model::ModelManager>(),
      S::state_entry<transcription::TranscriptionManager>(),
      S::state_entry<history::HistoryManager>(),
      S::state_entry<tray::TraySyncState>(),
      S::state_entry<live_transcription::LiveSessionSlot>(),
      S::state_entry<platform::TrayIcon>(),
      "tray hidden",  // the overlay flag comes after the core
      "autostart enable",
      "window recording_overlay",
  };
  for (bool history_opens : {true, false}) {
    const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
    std::filesystem::create_directories(root / "data");
    std::ofstream(root / "data" / "settings_store.json")
        << nlohmann::json{{"settings", {{"show_tray_icon", false}, {"autostart_enabled", true}}}}.dump();
    if (!history_opens) std::filesystem::create_directories(root / "data" / "history.db");
    auto shell = FakeShell::create(root);
    shells_.push_back(shell);
    give_screen(*shell);
    give_journal_tray(shell);
    managers::audio::overlay_enabled.store(false);
    auto launch = std::make_shared<SpyLaunchAtLogin>();
    launch->journal = shell;
    shell->manage<autostart::LaunchAtLogin>(launch);
    cli::CliArgs args;
    startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
    const int code = shell->run();

    const auto seen = seen_of(*shell, order);
    if (history_opens) {
      ASSERT_EQ(code, 0) << shell->fatal_message();
      EXPECT_EQ(seen, order);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_EQ(seen, std::vector<std::string>{}) << "registered before every manager was built";
    }
  }
}

// Nothing the application keeps in the shell's state holds the shell: once the run has ended
// and the dictation and the commands are shut down, the last handle going frees it.
TEST_F(CoreSetup, TheShellIsFreedWhenTheLastHandleGoes) {
  auto shell = start({{"show_tray_icon", true}});
  ASSERT_EQ(code_, 0) << shell->fatal_message();
  ASSERT_TRUE(shell->try_state<managers::model::ModelManager>());
  shells_.clear();
  actions::shut_down_dictation(*shell);
  shell->try_state<ipc::Dispatcher>()->shutdown();
  std::weak_ptr<platform::Shell> weak = shell;
  shell.reset();
  EXPECT_TRUE(weak.expired());
}

// The desktop set-up's steps, each seen by what it leaves: the migration's line, the linked
// recordings folder's allowance, the hidden main window and its theme, the coordinator, the
// window shown (no tray could keep it hidden), then the core (first and last of its entries),
// the overlay flag and --no-tray.
TEST_F(CoreSetup, TheDesktopStepsRunInOrder) {
  namespace fs = std::filesystem;
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  fs::create_directories(root / "data");
  fs::create_directories(root / "elsewhere" / "rec");
  fs::create_directory_symlink(root / "elsewhere" / "rec", root / "data" / "recordings");
  std::ofstream(root / "data" / migration::kMarkerName) << "migrated";
  std::ofstream(root / "data" / "settings_store.json")
      << nlohmann::json{{"settings", {{"theme", "dark"}, {"overlay_style", "minimal"}}}}.dump();
  auto shell = FakeShell::create(root);
  shells_.push_back(shell);
  give_screen(*shell);
  give_journal_tray(shell);
  shell->manage<autostart::LaunchAtLogin>(std::make_shared<SpyLaunchAtLogin>());
  managers::audio::overlay_enabled.store(false);
  cli::CliArgs args;
  args.debug = true;
  args.no_tray = true;
  {
    JournalLog log(shell);
    startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
    code_ = shell->run();
  }
  ASSERT_EQ(code_, 0) << shell->fatal_message();

  const std::vector<std::string> order{
      "log Migration: already completed, skipping",
      "log Scope: allowed symlinked recordings dir " + fs::canonical(root / "elsewhere" / "rec").string(),
      "window main",
      "main.set_theme",
      FakeShell::state_entry<transcription_coordinator::TranscriptionCoordinator>(),
      "main.show",
      FakeShell::state_entry<managers::audio::AudioRecordingManager>(),
      "window recording_overlay",
      "tray hidden (overlay on)",
  };
  EXPECT_EQ(seen_of(*shell, order), order);
}

// Whether the main window shows at start: a hidden start (flag or setting) stays hidden only
// with the tray icon wanted, not hidden by --no-tray and shown by some desktop; a denied
// microphone shows it anyway, and the consent store is read only once a model is downloaded.
// A window that no tray could keep hidden shows before the managers are built (early), one
// that depends on the tray or the microphone after them.
TEST_F(CoreSetup, TheWindowShowsUnlessAHiddenStartHasATrayToComeBackBy) {
  using T = TrayKind;
  struct Case {
    bool flag_hidden, setting_hidden, show_tray_icon, no_tray;
    TrayKind tray;
    bool model, denied, shown, early;
  };
  const Case cases[] = {
      {false, false, true, false, T::Built, false, false, true, true},
      {true, false, true, false, T::Built, false, false, false, false},
      {false, true, true, false, T::Built, false, false, false, false},
      {true, true, true, false, T::Built, true, false, false, false},
      {true, false, false, false, T::Built, false, false, true, true},    // no icon wanted
      {false, true, true, true, T::Built, false, false, true, true},      // --no-tray hides it for this run
      {true, false, true, false, T::NoHost, false, false, true, false},   // no desktop shows it
      {false, true, true, false, T::Refused, false, false, true, false},  // no icon could be made
      {true, false, true, false, T::Built, true, true, true, false},      // onboarding explains the microphone
      {false, false, true, false, T::Built, true, true, true, true},
      {true, false, true, false, T::Built, false, true, false, false},    // no model: the store is not read
      {false, true, true, false, T::Built, false, true, false, false},
  };
  const std::string onboarding =
      "log Windows microphone permissions are denied; forcing main window visible for onboarding";
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(std::vector<int>{
        c.flag_hidden, c.setting_hidden, c.show_tray_icon, c.no_tray, static_cast<int>(c.tray), c.model, c.denied});
    const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
    std::filesystem::create_directories(root / "data" / "models");
    std::ofstream(root / "data" / "settings_store.json")
        << nlohmann::json{{"settings", {{"start_hidden", c.setting_hidden}, {"show_tray_icon", c.show_tray_icon}}}}
               .dump();
    if (c.model) std::ofstream(root / "data" / "models" / "parakeet-unified-en-0.6b-Q4_K_M.gguf") << "GGUF";
    auto shell = FakeShell::create(root);
    shells_.push_back(shell);
    give_journal_tray(shell, c.tray);
    auto reads = std::make_shared<std::vector<consent::ConsentScope>>();
    shell->manage(std::make_shared<consent::ConsentStore>(consent::ConsentStore{
        [reads, denied = c.denied](consent::ConsentScope scope) -> std::optional<consent::StoredValue> {
          reads->push_back(scope);
          if (!denied || scope != consent::ConsentScope::Device) return std::nullopt;
          return consent::StoredValue{{'D', 0, 'e', 0, 'n', 0, 'y', 0}, 1};
        }}));
    cli::CliArgs args;
    args.start_hidden = c.flag_hidden;
    args.no_tray = c.no_tray;
    args.debug = true;
    {
      JournalLog log(shell);
      startup::assemble_shell(*shell, {args, startup::compute_start_flags(args), nullptr, nullptr});
      code_ = shell->run();
    }
    ASSERT_EQ(code_, 0) << name << shell->fatal_message();

    const auto list = shell->try_state<managers::model::ModelManager>()->get_available_models();
    ASSERT_EQ(std::any_of(list.begin(), list.end(), [](const auto& m) { return m.is_downloaded; }), c.model) << name;
    EXPECT_EQ(shell->fake_window("main")->visible(), c.shown) << name;
    const std::string recorder = FakeShell::state_entry<managers::audio::AudioRecordingManager>();
    const auto shows = seen_of(*shell, {"main.show", recorder});
    using Shows = std::vector<std::string>;
    const Shows expected = !c.shown ? Shows{recorder} : c.early ? Shows{"main.show", recorder} : Shows{recorder, "main.show"};
    EXPECT_EQ(shows, expected) << name;
    using Scope = consent::ConsentScope;
    const std::vector<Scope> all_three{Scope::Device, Scope::User, Scope::DesktopApps};
    EXPECT_EQ(*reads, c.model ? all_three : std::vector<Scope>{}) << name;
    const auto journal = shell->journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), onboarding), c.model && c.denied ? 1 : 0) << name;
  }
}

TEST_F(CoreSetup, OverlayFlagFollowsTheStyle) {
  for (auto [style, enabled] : {std::pair{"none", false}, {"minimal", true}, {"live", true}}) {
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
  std::filesystem::create_directories(root / "data" / "history.db");
  testing::LogCapture log;
  auto shell = start_in(root);
  EXPECT_NE(code_, 0);
  EXPECT_NE(shell->fatal_message().find("Failed to initialize history manager: "), std::string::npos)
      << shell->fatal_message();
  // Logged too, so the log file keeps why the start ended.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("[murvelle_lib][ERROR] Failed to initialize history manager: ");
                          }),
            1);
  EXPECT_TRUE(launch_->calls.empty());  // nothing after the managers ran
}

// A run that ended between a recording and its row left the recording unlisted: the next start
// lists it as a failed transcription, which the History offers to transcribe again.
TEST_F(CoreSetup, ARecordingLeftWithoutARowIsListedAtTheNextStart) {
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  std::filesystem::create_directories(root / "data" / "recordings");
  std::ofstream(root / "data" / "recordings" / "murvelle-1741165620.wav") << "RIFF";
  auto shell = start_in(root);
  ASSERT_EQ(code_, 0) << shell->fatal_message();
  shell->try_state<platform::TaskRuntime>()->shutdown();  // the listing runs off the start path
  auto page = shell->try_state<history::HistoryManager>()->get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].file_name, "murvelle-1741165620.wav");
  EXPECT_EQ(page->entries[0].transcription_text, "");
  EXPECT_EQ(page->entries[0].timestamp, 1741165620);
}

TEST_F(CoreSetup, TheOverlayIsCreatedHiddenWithTheCore) {
  const auto& root = roots_.emplace_back(std::make_unique<testing::AppTempDir>("core_setup"))->path();
  auto shell = FakeShell::create(root);
  shells_.push_back(shell);
  give_screen(*shell);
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
  auto read = [&](const fs::path& p) { return shell->invoke("main", "plugin:fs|read_file", {{"path", p.string()}}); };
  auto wav = read(root / "data" / "recordings" / "a.wav");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(*wav, platform::Json::binary({'R', 'I', 'F', 'F'}));
  auto model = read(root / "data" / "models" / "linked" / "w.bin");
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(*model, platform::Json::binary({'W'}));
  // Only what the links lead to: a plain model folder stays outside the pages' reach.
  EXPECT_FALSE(read(root / "data" / "models" / "plain" / "p.bin"));
  EXPECT_FALSE(read(root / "data" / "models" / "linked" / ".." / ".." / "settings_store.json"));
}

}  // namespace
}  // namespace murvelle
