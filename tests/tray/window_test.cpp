/*
 * Runs the window and tray-visibility functions against a fake shell and checks the state left in
 * its windows together with the exact log lines. Each test builds its own FakeShell, adds windows
 * by label and passes the shell to the function under test, which finds its window or tray icon
 * through it. Failures are injected per operation name with set_failure. A LogCapture has to exist
 * before the calls whose lines it should hold.
 */
#include <gtest/gtest.h>

#include "tray/window.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/tray.hpp"
#include "tray/tray.hpp"

namespace murvelle {
namespace {

using platform::FakeShell;

// Goes through the shell's own create_window, then fetches the fake by label so that a test can
// inspect it. The window starts hidden, so a later visible() must come from the code under test.
std::shared_ptr<platform::FakeWindow> add_window(FakeShell& shell, const std::string& label) {
  platform::WindowOptions o;
  o.label = label;
  o.visible = false;
  EXPECT_TRUE(shell.create_window(o));
  return shell.fake_window(label);
}

TEST(MainWindow, ShowUnminimizesShowsAndFocuses) {
  auto shell = FakeShell::create();
  auto main = add_window(*shell, "main");
  main->set_minimized(true);
  window::show_main_window(*shell);
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->visible());
  EXPECT_TRUE(main->focused());
}

TEST(MainWindow, EachFailedStepIsLoggedAndTheRestStillRuns) {
  testing::LogCapture logs;
  auto shell = FakeShell::create();
  auto main = add_window(*shell, "main");
  main->set_failure("unminimize", "u-err");
  main->set_failure("show", "s-err");
  main->set_failure("set_focus", "f-err");
  window::show_main_window(*shell);
  // A step is recorded in calls() even when it fails, so this pins both the order and the fact
  // that no failure cuts the sequence short.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  auto lines = logs.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[murvelle_lib][ERROR] Failed to unminimize webview window: u-err",
                       "[murvelle_lib][ERROR] Failed to show webview window: s-err",
                       "[murvelle_lib][ERROR] Failed to focus webview window: f-err"}));
}

TEST(MainWindow, MissingMainWindowNamesTheOtherLabels) {
  testing::LogCapture logs;
  auto shell = FakeShell::create();
  add_window(*shell, "recording_overlay");
  window::show_main_window(*shell);
  EXPECT_TRUE(logs.contains(
      "[murvelle_lib][ERROR] Main window not found. Webview labels: [\"recording_overlay\"]"));
}

TEST(WindowEvents, ThemeChangeIsLoggedAndOtherEventsIgnored) {
  testing::LogCapture logs;
  auto shell = FakeShell::create();
  auto main = add_window(*shell, "main");
  platform::WindowEvent e;
  e.kind = platform::WindowEventKind::ThemeChanged;
  for (auto theme : {platform::WindowTheme::Dark, platform::WindowTheme::Light}) {
    e.theme = theme;
    window::on_window_event(*shell, *main, e);
  }
  e.kind = platform::WindowEventKind::Focused;
  window::on_window_event(*shell, *main, e);
  // The whole list is compared, so a line logged for the Focused event would fail here too.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[murvelle_lib][INFO] Theme changed to: Dark",
                                                     "[murvelle_lib][INFO] Theme changed to: Light"}));
  // Theme and focus events must leave the window itself alone.
  EXPECT_TRUE(main->calls().empty());
}

TEST(WindowEvents, CloseOfAnyWindowIsPreventedAndHides) {
  auto shell = FakeShell::create();
  auto overlay = add_window(*shell, "recording_overlay");
  // Shown first because add_window leaves it hidden; otherwise the final visible() check would
  // pass without any hide.
  ASSERT_TRUE(overlay->show());
  bool prevented = false;
  platform::WindowEvent e;
  e.kind = platform::WindowEventKind::CloseRequested;
  // The handler answers through this pointer, so the flag has to outlive the call.
  e.prevent_close = &prevented;
  window::on_window_event(*shell, *overlay, e);
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(overlay->visible());
}

TEST(WindowTheme, MapsSettingAndLogsFailureUnderItsTarget) {
  auto shell = FakeShell::create();
  auto main = add_window(*shell, "main");
  window::apply_window_theme(*shell, settings::Theme::Dark);
  EXPECT_EQ(main->theme(), platform::WindowTheme::Dark);
  window::apply_window_theme(*shell, settings::Theme::Light);
  EXPECT_EQ(main->theme(), platform::WindowTheme::Light);
  window::apply_window_theme(*shell, settings::Theme::System);
  // System clears the explicit theme; the Light set just before must not linger.
  EXPECT_FALSE(main->theme());

  testing::LogCapture logs;
  main->set_failure("set_theme", "nope");
  window::apply_window_theme(*shell, settings::Theme::Dark);
  EXPECT_TRUE(logs.contains("[murvelle_lib::shortcut][WARN] Failed to apply window theme: nope"));
}

TEST(WindowTheme, AChosenThemeAsksTheTrayForItsIconSet) {
  auto shell = FakeShell::create();
  auto main = add_window(*shell, "main");
  // The test keeps its own reference to the state handed to the shell, so it can read the counter
  // that a theme change raises.
  auto sync = std::make_shared<tray::TraySyncState>(tray::TraySources{});
  shell->manage(sync);
  auto requests = [&] {
    std::lock_guard lock(sync->mutex);
    return sync->request_seq;
  };
  window::apply_window_theme(*shell, settings::Theme::Light);
  EXPECT_EQ(requests(), 1u);
  main->set_failure("set_theme", "nope");
  window::apply_window_theme(*shell, settings::Theme::Dark);
  // Still 1: the Light call raised the counter from 0 to 1, and a theme the window refused must
  // not request icons to match it.
  EXPECT_EQ(requests(), 1u);
}

TEST(TrayVisibility, LogsEveryCallAndFailures) {
  struct Tray : platform::TrayIcon {
    bool fail = false;
    Result<void> set_visible(bool) override {
      // The qualified name is needed: inside this struct, plain `fail` is the bool member.
      if (fail) return murvelle::fail("no status area");
      return {};
    }
  };
  testing::LogCapture logs;
  auto shell = FakeShell::create();
  window::set_tray_visibility(*shell, false);  // before the icon exists
  auto tray = std::make_shared<Tray>();
  // The type is spelled out so that the icon is registered under the interface; deduction would
  // give the local Tray.
  shell->manage<platform::TrayIcon>(tray);
  window::set_tray_visibility(*shell, true);
  // Repeating the same value is deliberate: the call is not skipped, and the log gets a second
  // identical line.
  window::set_tray_visibility(*shell, true);
  tray->fail = true;
  window::set_tray_visibility(*shell, false);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[murvelle_lib::tray][ERROR] Failed to set tray visibility: tray icon not created",
                "[murvelle_lib::tray][INFO] Tray visibility set to: true",
                "[murvelle_lib::tray][INFO] Tray visibility set to: true",
                "[murvelle_lib::tray][ERROR] Failed to set tray visibility: no status area"}));
}

}  // namespace
}  // namespace murvelle
