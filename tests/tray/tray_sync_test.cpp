// Tray requests and applies on a fake shell whose main-thread queue the test pumps, with the
// real settings file and the icons drawn by the build.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/fake_tray.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"
#include "platform/color_scheme.hpp"
#include "tray/tray.hpp"

namespace murvelle::tray {
namespace {

using platform::MenuEntryKind;

// Log lines are compared with their target and level, so a message logged at another level does
// not count as a match.
constexpr const char* kTrace = "[murvelle_lib::tray][TRACE] ";
constexpr const char* kDebug = "[murvelle_lib::tray][DEBUG] ";
constexpr const char* kError = "[murvelle_lib::tray][ERROR] ";

// One row per entry: "label", "label (disabled)", "[x] label" for a checked item, "–" for
// a separator; submenu children indented.
std::vector<std::string> rows(const std::vector<platform::MenuEntry>& entries, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.kind == MenuEntryKind::Separator) {
      out.push_back(indent + "–");
      continue;
    }
    std::string row = indent;
    // Plain items get no box, so a model row that lost its check type would show up as a
    // difference in the expected rows.
    if (e.kind == MenuEntryKind::CheckItem) row += e.checked ? "[x] " : "[ ] ";
    row += e.label;
    if (!e.enabled) row += " (disabled)";
    out.push_back(row);
    // Children follow their parent directly, each level two spaces deeper: a child "A" of a
    // top-level submenu becomes "  [ ] A".
    for (auto& child : rows(e.children, indent + "  ")) out.push_back(child);
  }
  return out;
}

// Walks the entries in the same order as rows(), parent before children. Separators contribute
// their empty id, so both lists line up position by position.
std::vector<std::string> ids(const std::vector<platform::MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.id);
    for (auto& child : ids(e.children)) out.push_back(child);
  }
  return out;
}

// Requests sent through off_main() build their snapshot on the calling thread and post an apply to
// the shell's queue. Nothing reaches tray_ until the test calls run_pending(), which lets a test
// look at the state between request and apply.
class TraySync : public ::testing::Test {
 protected:
  void SetUp() override { install(MURVELLE_TEST_RESOURCE_DIR); }

  // Creates a new sync state and registers it with the current app_, so a test that wants another
  // shell must replace app_ first. The resource directory is a parameter so that a test can point
  // it at a folder without icons.
  void install(const std::string& resource_dir) {
    TraySources sources;
    sources.models = [this] {
      std::unique_lock lock(mutex_);
      ++model_calls_;
      // Just the first call can block, and only when block_first_ is set. It announces that it has
      // arrived and then waits for released_; the wait frees mutex_, so a second request can pass
      // through this callback meanwhile.
      if (block_first_ && model_calls_ == 1) {
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      }
      return models_;
    };
    sources.model_loaded = [this] { return loaded_.load(); };
    // The result is true for a light desktop, false for a dark one, and nullopt when the desktop
    // states no choice.
    sources.os_light_theme = [this]() -> std::optional<bool> {
      std::lock_guard lock(mutex_);
      return light_;
    };
    sources.resource_dir = resource_dir;
    sync_ = std::make_shared<TraySyncState>(std::move(sources));
    app_->manage(sync_);
    app_->manage<platform::TrayIcon>(tray_);
    // Tests that set nothing else start in German with no selected model and with update checks
    // enabled; several expected rows rely on this.
    set_settings("de", "", true);
  }

  void set_settings(const std::string& language, const std::string& selected, bool updates) {
    ASSERT_TRUE(settings::update_settings(*app_, [&](settings::AppSettings& s) {
      s.app_language = language;
      s.selected_model = selected;
      s.update_checks_enabled = updates;
    }));
  }

  // Requests from a thread that is not the main thread, as the dictation flow makes them.
  void off_main(const std::function<void()>& request) { std::thread(request).join(); }

  // Gives an empty list while no menu has been set, so tests that index into it must run the apply
  // first.
  std::vector<std::string> menu_rows() { return tray_->menu() ? rows(tray_->menu()->entries) : std::vector<std::string>{}; }

  // Counts whole lines: each comparison yields 0 or 1 and is added to n.
  size_t count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : log_.lines()) n += l == line;
    return n;
  }
  // For lines whose end varies from run to run, such as the elapsed time after "took=".
  bool has_prefix(const std::string& prefix) {
    for (const auto& l : log_.lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }

  testing::LogCapture log_;
  testing::AppTempDir temp_{"tray"};
  // Needs temp_ to be initialized already, so it must stay below it.
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<platform::FakeTray> tray_ = std::make_shared<platform::FakeTray>();
  // The shell holds this state too, once install() has registered it. It is gone only after both
  // holders have let go.
  std::shared_ptr<TraySyncState> sync_;

  // Shared by the source callbacks and by tests that change their data between requests. models_
  // is filled without it, before the test starts its first requesting thread.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<TrayModel, bool>> models_;
  std::optional<bool> light_;
  std::atomic<bool> loaded_{false};
  bool block_first_ = false, released_ = false;
  int model_calls_ = 0;
};

TEST_F(TraySync, IdleMenuInTheStoredLanguage) {
  // The models are given as b, A, Zed, a. "Zed" is not downloaded and drops out, and the rest is
  // listed by label as A, a, b. The submenu is titled "a", the label of the selected id "small".
  models_ = {{{"b-id", "b"}, true}, {{"big", "A"}, true}, {{"gone", "Zed"}, false}, {{"small", "a"}, true}};
  set_settings("de", "small", false);
  off_main([&] { refresh_tray(*app_); });
  ASSERT_EQ(app_->run_pending(), 1u);
  const std::vector<std::string> expected = {
      "Murvelle v1.1.1 (disabled)", "–", "Letzte Transkription kopieren", "–", "a",
      "  [ ] A", "  [x] a", "  [ ] b", "Modell entladen (disabled)", "–", "Einstellungen...",
      "Nach Updates suchen... (disabled)", "–", "Beenden"};
  EXPECT_EQ(menu_rows(), expected);
  const std::vector<std::string> expected_ids = {"version", "", "copy_last_transcript", "", "model_submenu",
                                                 "model_select:big", "model_select:small", "model_select:b-id",
                                                 "unload_model", "", "settings", "check_updates", "", "quit"};
  EXPECT_EQ(ids(tray_->menu()->entries), expected_ids);
  // These indices count top-level entries only, so the three models inside the submenu are
  // skipped: entry 4 is the submenu, 7 the settings and 10 the quit entry.
  EXPECT_EQ(tray_->menu()->entries[7].accelerator, "Ctrl+,");
  EXPECT_EQ(tray_->menu()->entries[10].accelerator, "Ctrl+Q");
  EXPECT_EQ(tray_->tooltip(), "Murvelle v1.1.1");
  EXPECT_EQ(tray_->icon_file(), std::filesystem::path(MURVELLE_TEST_RESOURCE_DIR) / "resources/tray_idle.png");
  // Nothing has been applied before, so the first apply sets icon, menu and tooltip, in that
  // order.
  EXPECT_EQ(tray_->calls(), (std::vector<std::string>{"set_icon", "set_menu", "set_tooltip"}));
}

// Models this build cannot run come after the ones it runs, marked in the menu's language;
// the submenu's title stays the plain name.
TEST_F(TraySync, ModelsThisBuildCannotRunComeLastAndMarked) {
  // The third field is false for a model this build cannot run. By label alone the order would be
  // Alpha, Beta, Zeta; the flag moves Zeta to the front. Alpha is the selected model and keeps its
  // check although it is marked.
  models_ = {{{"w", "Alpha", false}, true}, {{"p", "Zeta"}, true}, {{"q", "Beta", false}, true}};
  set_settings("de", "w", false);
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  const auto rows = menu_rows();
  // The range taken below ends at index 8, so a shorter menu has to stop the test here.
  ASSERT_GE(rows.size(), 8u);
  EXPECT_EQ(rows[4], "Alpha");
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 5, rows.begin() + 8),
            (std::vector<std::string>{"  [ ] Zeta", "  [x] Alpha (Von diesem Build nicht unterstützt)",
                                      "  [ ] Beta (Von diesem Build nicht unterstützt)"}));
}

TEST_F(TraySync, SelectionNotDownloadedTitlesTheSubmenuWithTheModelLabel) {
  models_ = {{{"x", "X"}, true}};
  // No listed model has the id "missing", so no row is checked and the title falls back to the
  // translated word for a model.
  set_settings("en", "missing", true);
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  EXPECT_EQ(menu_rows()[4], "Model");
  EXPECT_EQ(menu_rows()[5], "  [ ] X");
}

TEST_F(TraySync, RecordingShowsTheBusyLayoutAndIcon) {
  // While busy, the cancel entry appears and the model submenu and the unload entry are left out.
  off_main([&] { change_tray_icon(*app_, TrayIconState::Recording); });
  app_->run_pending();
  EXPECT_TRUE(has_prefix(std::string(kDebug) +
                         "tray apply: icon=resources/tray_recording.png menu=rebuilt busy=true took="));
  const std::vector<std::string> busy = {"Murvelle v1.1.1 (disabled)", "–", "Abbrechen", "–",
                                         "Letzte Transkription kopieren", "–", "Einstellungen...",
                                         "Nach Updates suchen...", "–", "Beenden"};
  EXPECT_EQ(menu_rows(), busy);
  // refresh_tray keeps the recorded state.
  tray_->clear_calls();
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  // If the refresh had returned to the idle state, the icon and menu would differ and be set
  // again. An equal snapshot leads to this trace line and no tray call.
  EXPECT_EQ(count(std::string(kTrace) + "tray apply: nothing changed"), 1u);
  EXPECT_TRUE(tray_->calls().empty());
}

// The apply waits in the shell's own queue: holding the shell from there would keep it and the
// tray's state alive for good when the loop ends before running it.
TEST_F(TraySync, AnApplyLeftInTheQueueLetsTheShellGo) {
  off_main([&] { refresh_tray(*app_); });
  // Makes sure an apply really is waiting; with an empty queue the checks below would show nothing
  // about what it holds.
  ASSERT_EQ(app_->pending_tasks(), 1u);
  std::weak_ptr<platform::Shell> shell = app_;
  std::weak_ptr<TraySyncState> state = sync_;
  // Both of the test's own holders go. The shell still owns the state at that point, so the state
  // can expire only if the shell does. tray_ stays with the fixture and can still be asked for its
  // calls.
  app_.reset();
  sync_.reset();
  EXPECT_TRUE(shell.expired());
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(tray_->calls().empty());
}

TEST_F(TraySync, TenRequestsWhileTheMainThreadIsBusyMakeOneApply) {
  off_main([&] {
    for (int i = 0; i < 10; ++i) refresh_tray(*app_);
  });
  // The first request posts the apply, and the other nine find it pending and log so: 1 + 9 = 10.
  EXPECT_EQ(app_->pending_tasks(), 1u);
  EXPECT_EQ(count(std::string(kTrace) + "tray sync: apply already pending"), 9u);
  EXPECT_EQ(app_->run_pending(), 1u);
  {
    std::lock_guard lock(sync_->mutex);
    // The single apply works with the newest snapshot, number 10, although it was posted by the
    // first request.
    EXPECT_EQ(sync_->wanted_request, 10u);
    EXPECT_FALSE(sync_->apply_pending);
  }
  // Once the apply has started, the next request posts again.
  off_main([&] { refresh_tray(*app_); });
  EXPECT_EQ(app_->pending_tasks(), 1u);
}

TEST_F(TraySync, AnOlderRequestThatFinishesLastIsDropped) {
  {
    std::lock_guard lock(sync_->mutex);
    // The next two requests thus get the numbers 5 and 6, which the log line below names.
    sync_->request_seq = 4;
  }
  block_first_ = true;
  std::thread fifth([&] { refresh_tray(*app_); });
  {
    std::unique_lock lock(mutex_);
    // Waits until the older request sits inside the models callback. Without this wait the newer
    // one could overtake it and take number 5 itself.
    cv_.wait(lock, [&] { return model_calls_ == 1; });
  }
  // This is the second call of the callback, so it does not block, and request 6 finishes while 5
  // is still held.
  off_main([&] { change_tray_icon(*app_, TrayIconState::Transcribing); });
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
  fifth.join();
  EXPECT_EQ(count(std::string(kTrace) + "tray sync: request 5 superseded by 6"), 1u);
  std::lock_guard lock(sync_->mutex);
  EXPECT_EQ(sync_->wanted_request, 6u);
  // The queue is never run here; the check is on the wanted snapshot, which the late request 5
  // must not overwrite.
  EXPECT_EQ(sync_->wanted->icon_path, "resources/tray_transcribing.png");
}

TEST_F(TraySync, ThemeChangeReplacesOnlyTheIcon) {
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  {
    std::lock_guard lock(mutex_);
    // Changes the desktop from undecided to light, which selects the dark icon, drawn to stand out
    // on a light panel.
    light_ = true;
  }
  tray_->clear_calls();
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  // The theme is no part of the menu, so the menu compares equal and neither it nor the tooltip is
  // set again.
  EXPECT_EQ(tray_->calls(), std::vector<std::string>{"set_icon"});
  EXPECT_TRUE(has_prefix(std::string(kDebug) + "tray apply: icon=resources/tray_idle_dark.png menu=unchanged busy=false"));
  EXPECT_TRUE(detect_system_theme(*app_));
}

// The desktop's own choice decides; without one the main window's theme does; without a
// main window (or one that cannot say) the plain icons are used.
TEST(TrayTheme, TheDesktopFirstThenTheMainWindow) {
  using platform::WindowTheme;
  // os is true for light and false for dark, as in os_light_theme. When it has a value the window
  // is not decisive: a light desktop with a dark window still gives tray_idle_dark.png.
  struct Case {
    std::optional<bool> os;
    std::optional<WindowTheme> window;  // nullopt: a main window that follows the system
    bool has_window;
    const char* icon;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "resources/tray_idle.png"},
      {std::nullopt, std::nullopt, true, "resources/tray_idle.png"},
      {std::nullopt, WindowTheme::Light, true, "resources/tray_idle_dark.png"},
      {std::nullopt, WindowTheme::Dark, true, "resources/tray_idle.png"},
      {true, WindowTheme::Dark, true, "resources/tray_idle_dark.png"},
      {false, WindowTheme::Light, true, "resources/tray_idle.png"},
      {true, std::nullopt, false, "resources/tray_idle_dark.png"},
  };
  for (const auto& c : cases) {
    testing::AppTempDir temp{"tray_theme"};
    auto app = platform::FakeShell::create(temp.path());
    if (c.has_window) {
      platform::WindowOptions main;
      main.label = "main";
      ASSERT_TRUE(app->create_window(main));
      // Without a theme of its own the window follows the system, and that row expects the plain
      // icon.
      if (c.window) {
        ASSERT_TRUE(app->get_window("main")->set_theme(c.window));
      }
    }
    TraySources sources;
    sources.os_light_theme = [&c] { return c.os; };
    // The shell owns the sync state, which owns this callback. A strong pointer would close that
    // circle and keep the shell alive for good.
    std::weak_ptr<platform::Shell> weak = app;
    sources.window_light_theme = [weak]() -> std::optional<bool> {
      auto shell = weak.lock();
      auto main = shell ? shell->get_window("main") : nullptr;
      // An expired shell, a missing window and a failed theme query end in the same failed result,
      // which the next line turns into "undecided".
      auto theme = main ? main->drawn_theme() : Result<platform::WindowTheme>(fail("none"));
      if (!theme) return std::nullopt;
      return *theme == platform::WindowTheme::Light;
    };
    app->manage(std::make_shared<TraySyncState>(std::move(sources)));
    EXPECT_EQ(icon_path_for(TrayIconState::Idle, detect_system_theme(*app)), c.icon)
        << "os " << (c.os ? (*c.os ? "light" : "dark") : "-") << ", window "
        << (c.window ? (*c.window == WindowTheme::Light ? "light" : "dark") : c.has_window ? "system" : "none");
  }
}

TEST(TrayTheme, ThePortalsColorScheme) {
  // In the desktop portal's setting 1 prefers dark and 2 prefers light. 0 states no preference,
  // and 3, which has no meaning there, is treated the same way.
  const std::pair<uint32_t, std::optional<bool>> cases[] = {{0, std::nullopt}, {1, false}, {2, true}, {3, std::nullopt}};
  for (const auto& [value, light] : cases) EXPECT_EQ(platform::light_from_color_scheme(value), light) << value;
}

// What failed is not recorded as applied, so the next apply tries it again.
TEST_F(TraySync, FailuresAreRetriedByTheNextApply) {
  struct Case {
    const char* operation;
    const char* line;
  };
  // The two make_ failures happen while the menu is being built and share one message; set_menu
  // fails later, with a finished menu.
  const std::vector<Case> cases = {
      {"set_menu", "Failed to set tray menu: refused"},
      {"make_separator", "Failed to build tray menu: refused"},
      {"make_check_item", "Failed to build tray menu: refused"},
      {"set_icon", "Failed to update tray icon 'resources/tray_idle.png': refused"},
  };
  // One downloaded model is needed so that building the menu creates a check item at all and the
  // make_check_item failure is reached.
  models_ = {{{"m", "M"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    {
      std::lock_guard lock(sync_->mutex);
      // Forgetting what was applied forces the next apply to do both icon and menu. Otherwise the
      // snapshot would equal the one from the case before and the injected failure would not be
      // reached.
      sync_->applied_icon.reset();
      sync_->applied_menu.reset();
    }
    // Two cases log the same build message, so the check is on the increase: make_check_item
    // starts from 1 and expects 2.
    const size_t before = count(std::string(kError) + c.line);
    // The failure strikes once, so the second refresh meets a working tray.
    tray_->set_failure(c.operation, "refused", 1);
    off_main([&] { refresh_tray(*app_); });
    app_->run_pending();
    EXPECT_EQ(count(std::string(kError) + c.line), before + 1);
    tray_->clear_calls();
    off_main([&] { refresh_tray(*app_); });
    app_->run_pending();
    const auto calls = tray_->calls();
    const bool icon = std::string(c.operation) == "set_icon";
    // Icon and menu are recorded separately, so the retry covers just the half that failed. The
    // tooltip goes with the menu and is set again together with it.
    const std::vector<std::string> retried =
        icon ? std::vector<std::string>{"set_icon"} : std::vector<std::string>{"set_menu", "set_tooltip"};
    EXPECT_EQ(calls, retried);
    std::lock_guard lock(sync_->mutex);
    EXPECT_TRUE(sync_->applied_menu && sync_->applied_icon);
  }
  // A failed tooltip keeps the new menu and is not retried.
  set_settings("fr", "", true);
  // The switch to French above changes the menu's labels, so the next apply sets menu and tooltip
  // and meets this failure.
  tray_->set_failure("set_tooltip", "refused", 1);
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  EXPECT_EQ(count(std::string(kError) + "Failed to set tray tooltip: refused"), 1u);
  tray_->clear_calls();
  off_main([&] { refresh_tray(*app_); });
  app_->run_pending();
  EXPECT_TRUE(tray_->calls().empty());
}

TEST_F(TraySync, MissingIconIsReportedOnEveryRequestWhileTheMenuIsApplied) {
  testing::TempDir empty("tray-no-icons");
  // A fresh shell takes the state that install() creates for the empty folder, while tray_ stays
  // the same and records the calls.
  app_ = platform::FakeShell::create(temp_.path());
  install(empty.path().string());
  for (int i = 0; i < 2; ++i) {
    // The language changes from pass to pass so that the second menu differs from the first. With
    // equal menus the second pass would not call set_menu.
    set_settings(i == 0 ? "de" : "en", "", true);
    off_main([&] { refresh_tray(*app_); });
    app_->run_pending();
  }
  EXPECT_EQ(count(std::string(kError) + "Tray icon 'resources/tray_idle.png' is not loaded"), 2u);
  size_t load_errors = 0;
  for (const auto& l : log_.lines())
    load_errors += l.starts_with(std::string(kError) + "Failed to load tray icon 'resources/tray_idle.png': ");
  // A failed load is not remembered: each of the two requests tries the file again and reports it
  // again.
  EXPECT_EQ(load_errors, 2u);
  EXPECT_EQ(menu_rows().back(), "Quit");
  // No set_icon appears, and the missing icon does not hold back the menu.
  EXPECT_EQ(tray_->calls(), (std::vector<std::string>{"set_menu", "set_tooltip", "set_menu", "set_tooltip"}));
}

TEST_F(TraySync, WithoutTrayOrStateRequestsOnlyRecord) {
  auto bare = platform::FakeShell::create(temp_.path());
  // This shell has neither a sync state nor a tray, so the call has nothing to record in and must
  // simply return.
  change_tray_icon(*bare, TrayIconState::Recording);  // no state: nothing at all
  auto sync = std::make_shared<TraySyncState>(TraySources{});
  bare->manage(sync);
  off_main([&] { change_tray_icon(*bare, TrayIconState::Recording); });
  // With a state but no tray the request is numbered and the icon state kept, yet no apply is
  // posted.
  EXPECT_EQ(bare->pending_tasks(), 0u);
  std::lock_guard lock(sync->mutex);
  EXPECT_EQ(sync->request_seq, 1u);
  EXPECT_EQ(sync->icon_state, TrayIconState::Recording);
}

// On the main thread the snapshot is built by the tray's worker, never by the loop itself.
TEST_F(TraySync, MainThreadRequestsAreBuiltOffTheLoop) {
  std::thread::id builder;
  // Works on a copy of the fixture's callbacks, so replacing model_loaded here does not touch
  // sync_.
  TraySources sources = sync_->sources();
  sources.model_loaded = [&] {
    builder = std::this_thread::get_id();
    return false;
  };
  auto own = std::make_shared<TraySyncState>(sources);
  auto shell = platform::FakeShell::create(temp_.path());
  shell->manage(own);
  shell->manage<platform::TrayIcon>(tray_);
  // Called directly on the test's thread, which stands for the main thread, and not through
  // off_main().
  refresh_tray(*shell);
  // Waits for the worker. builder may be read and the queue run only after this, since the worker
  // writes the one and fills the other.
  own->drain();
  EXPECT_NE(builder, std::this_thread::get_id());
  // One task ran, which shows that a snapshot really was built and posted.
  EXPECT_EQ(shell->run_pending(), 1u);
  // This shell uses the same folder as the fixture's, so it reads the German setting stored there.
  EXPECT_EQ(menu_rows().back(), "Beenden");
}

// Eight threads asking at once: the newest snapshot is what ends up shown, with at most one
// apply waiting at any time.
TEST_F(TraySync, ConcurrentRequestsEndWithTheNewest) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread changes the state at i = 0, 5, 10, 15 and 20 and refreshes otherwise. Odd
        // threads ask for Recording and even ones for Idle, so the states compete.
        if (i % 5 == 0)
          change_tray_icon(*app_, t % 2 ? TrayIconState::Recording : TrayIconState::Idle);
        else
          refresh_tray(*app_);
        // A single thread pumps the queue while the others go on asking, so new requests arrive
        // before, during and after an apply.
        if (t == 0) app_->run_pending();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(app_->pending_tasks(), 1u);
  app_->run_pending();
  // Transcribing was not requested by the threads, so finding its icon applied proves that the
  // last request won over the rest.
  off_main([&] { change_tray_icon(*app_, TrayIconState::Transcribing); });
  app_->run_pending();
  std::lock_guard lock(sync_->mutex);
  // 8 threads with 25 requests each make 200, and the final one is number 201: no number is lost
  // or given twice.
  EXPECT_EQ(sync_->wanted_request, 201u);
  EXPECT_EQ(sync_->applied_icon, "resources/tray_transcribing.png");
  EXPECT_FALSE(sync_->apply_pending);
}

}  // namespace
}  // namespace murvelle::tray
