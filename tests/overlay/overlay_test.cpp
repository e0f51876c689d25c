// Overlay placement as arithmetic, and the window's life on a fake shell whose main-thread
// queue the test pumps.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "commands/settings/settings_commands.hpp"
#include "lib/log_capture.hpp"
#include "overlay/overlay.hpp"
#include "platform/fake/fake_input.hpp"
#include "platform/fake/fake_monitors.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::overlay {
namespace {

using platform::MonitorInfo;
using settings::OverlayPosition;

// The overlay is centred across the monitor, 4 units from the top or 40 from the bottom, with size
// and margin multiplied by the scale. On the plain 1920x1080 monitor x is (1920 - 256) / 2 = 832
// and the bottom y is 1080 - 46 - 40 = 994.
TEST(OverlayPlacement, Table) {
  struct Case {
    MonitorInfo monitor;
    double w, h;
    OverlayPosition position;
    OverlayRect expected;
  };
  // Monitor bounds are already physical pixels, so the scale changes only the overlay's size and
  // margin: at 1.5 the size is 384x69 and the bottom y is 1080 - 69 - 60 = 951.
  const MonitorInfo hd{"hd", 0, 0, 1920, 1080, 1.0};
  auto scaled = [&](double s) {
    auto m = hd;
    m.scale = s;
    return m;
  };
  // A NaN scale brings both sizes to 1, so x is (1920 - 1) / 2 = 959.5, rounded to 960, while the
  // NaN margin gives y = 0.
  const double nan = std::nan("");
  // Sizes are rounded and limited before the position is worked out, and halves round away from
  // zero. At 1.25 the height 57.5 becomes 58, so the bottom y is 1080 - 58 - 50 = 972. At 1e12 the
  // width stops at 2147483647, so x is (1920 - 2147483647) / 2 = -1073740863.5, which becomes
  // -1073740864.
  const std::vector<Case> cases = {
      {hd, 256, 46, OverlayPosition::Bottom, {832, 994, 256, 46}},
      {hd, 256, 46, OverlayPosition::Top, {832, 4, 256, 46}},
      {scaled(1.5), 256, 46, OverlayPosition::Bottom, {768, 951, 384, 69}},
      {scaled(1.5), 256, 46, OverlayPosition::Top, {768, 6, 384, 69}},
      {scaled(1.25), 256, 46, OverlayPosition::Bottom, {800, 972, 320, 58}},  // 57.5 rounds up
      {scaled(1.25), 256, 46, OverlayPosition::Top, {800, 5, 320, 58}},
      {{"qhd", 0, 0, 2560, 1440, 1.0}, 400, 120, OverlayPosition::Bottom, {1080, 1280, 400, 120}},
      {{"left", -1365, 0, 1365, 768, 1.0}, 256, 46, OverlayPosition::Bottom, {-811, 682, 256, 46}},  // -810.5
      {hd, 0, 0, OverlayPosition::Top, {960, 4, 1, 1}},                                             // at least 1
      {scaled(nan), 256, 46, OverlayPosition::Top, {960, 0, 1, 1}},  // undefined: 0, sizes at least 1
      {scaled(1e12), 256, 46, OverlayPosition::Top,
       {-1073740864, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
        std::numeric_limits<int32_t>::max()}},
  };
  for (const auto& c : cases) {
    const auto r = place_overlay(c.monitor, c.w, c.h, c.position);
    EXPECT_EQ(r, c.expected) << c.monitor.name << " scale " << c.monitor.scale << " " << c.w << "x" << c.h << " -> "
                             << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST(OverlayPlacement, MonitorUnderTheCursor) {
  const MonitorInfo left{"left", 0, 0, 1920, 1080, 1.0};
  const MonitorInfo right{"right", 1920, 0, 1280, 1024, 1.0};
  // It covers the same area as left, so only the order of the list decides between them.
  const MonitorInfo mirror{"mirror", 0, 0, 1920, 1080, 2.0};
  struct Case {
    std::vector<MonitorInfo> monitors;
    std::optional<MonitorInfo> primary;
    std::optional<std::pair<int32_t, int32_t>> cursor;
    std::optional<std::string> expected;
  };
  // A monitor holds its left and top edges but not its right and bottom ones: right spans x from
  // 1920 up to 3199, so 3200 is outside. The rows that miss all monitors vary the primary, to show
  // that the answer follows it and not the list order.
  const std::vector<Case> cases = {
      {{left, right}, left, std::pair{100, 100}, "left"},
      {{left, right}, left, std::pair{1919, 1079}, "left"},
      {{left, right}, left, std::pair{1920, 5}, "right"},  // the right edge belongs to the next one
      {{left, right}, right, std::pair{3200, 5}, "right"},  // past every monitor: primary
      {{left, right}, left, std::pair{3200, 5}, "left"},
      {{left, right}, left, std::pair{100, 1080}, "left"},  // below the bottom edge: primary
      {{right, left}, right, std::pair{100, 1080}, "right"},
      {{mirror, left}, left, std::pair{10, 10}, "mirror"},  // the first that holds it wins
      {{left, right}, right, std::nullopt, "right"},        // no cursor: primary
      {{}, std::nullopt, std::pair{0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = choose_monitor(c.monitors, c.primary, c.cursor);
    // Comparing optional names also covers the case where there is no monitor to choose.
    EXPECT_EQ(m ? std::optional(m->name) : std::nullopt, c.expected);
  }
  // The mode is matched exactly, including case. Anything else, even an empty string, gets the
  // small size.
  EXPECT_EQ(overlay_size("streaming"), (OverlaySize{400, 120}));
  for (const char* mode : {"Streaming", "recording", "transcribing", "processing", ""})
    EXPECT_EQ(overlay_size(mode), (OverlaySize{256, 46})) << mode;
}

// Gives each test a fake shell with two monitors. Calls made on the test's own thread act at once,
// while work posted from other threads or timers waits until run_pending is called, so the tests
// decide when it runs.
class OverlayWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The primary is the first monitor, at scale 1. The second lies to its right at 1.5, so a
    // rectangle shows by both position and size which monitor was used.
    monitors_->set({{"a", 0, 0, 1280, 800, 1.0}, {"b", 1280, 0, 1920, 1080, 1.5}}, 0);
    app_->manage<platform::Monitors>(monitors_);
    // The expected coordinates below depend on these two settings, so they are set here rather
    // than left to the defaults.
    ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) {
      s.overlay_position = OverlayPosition::Bottom;
      s.overlay_style = settings::OverlayStyle::Minimal;
    }));
  }
  std::shared_ptr<platform::FakeWindow> window() { return app_->fake_window(kOverlayLabel); }
  // Dereferences the window without a check, so it may be called only once the overlay exists.
  std::optional<OverlayRect> rect() {
    auto r = window()->physical_rect();
    if (!r) return std::nullopt;
    return OverlayRect{r->first.x, r->first.y, static_cast<int32_t>(r->second.width), static_cast<int32_t>(r->second.height)};
  }
  // Payloads are written as JSON, so a mode appears in quotes and an empty payload as null.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app_->emitted()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }
  // The first call also registers the input simulator. Until then there is no cursor to ask for,
  // which the tests use to get the primary monitor.
  void cursor(int32_t x, int32_t y) {
    if (!app_->try_state<clipboard::InputSimulatorState>()) {
      auto sim = std::make_unique<platform::FakeInputSimulator>();
      // The pointer is taken before ownership moves into the shell's state. It stays valid for as
      // long as app_ keeps that state.
      sim_ = sim.get();
      app_->manage(std::make_shared<clipboard::InputSimulatorState>(std::move(sim)));
    }
    sim_->cursor = std::pair{x, y};
  }
  // Lets the delayed hides reach the main thread, then runs them.
  void after_delay() {
    // The wait must come first: run_pending runs only what is already queued, and a hide whose
    // timer has not fired yet would be missed.
    app_->try_state<OverlayState>()->wait_hides_posted();
    app_->run_pending();
  }

  testing::LogCapture log_;
  // Declared before app_, which is created from its path; members are built in this order and
  // destroyed in reverse, so the folder outlives the shell.
  testing::AppTempDir temp_{"overlay"};
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<platform::FakeMonitors> monitors_ = std::make_shared<platform::FakeMonitors>();
  platform::FakeInputSimulator* sim_ = nullptr;
};

TEST_F(OverlayWindow, CreatedHiddenWithItsOptions) {
  create_recording_overlay(*app_);
  ASSERT_TRUE(window());
  const auto& o = window()->options();
  EXPECT_EQ(o.url_path, "/src/overlay/index.html");
  EXPECT_EQ(o.title, "Recording");
  EXPECT_EQ(std::pair(o.width, o.height), std::pair(256.0, 46.0));
  // Joined with "or" under EXPECT_FALSE, each of these flags must be false; the next line requires
  // each of its flags to be true.
  EXPECT_FALSE(o.visible || o.decorations || o.resizable || o.focusable || o.focused || o.shadow || o.closable);
  EXPECT_TRUE(o.transparent && o.always_on_top && o.skip_taskbar);
  EXPECT_FALSE(window()->visible());
  EXPECT_TRUE(log_.contains("[murvelle_lib::overlay][DEBUG] Recording overlay window created successfully (hidden)"));
}

TEST_F(OverlayWindow, ShowsOnTheMonitorUnderTheCursor) {
  create_recording_overlay(*app_);
  // Before input simulation starts: the primary monitor.
  show_overlay_state(*app_, "recording");
  // On the first monitor x is (1280 - 256) / 2 = 512 and y is 800 - 46 - 40 = 714.
  EXPECT_EQ(rect(), (OverlayRect{512, 714, 256, 46}));
  EXPECT_TRUE(window()->visible());
  cursor(2000, 300);
  show_recording_overlay(*app_, "streaming");
  // On the second monitor 400x120 becomes 600x180, so x is 1280 + (1920 - 600) / 2 = 1940 and y is
  // 1080 - 180 - 60 = 840.
  EXPECT_EQ(rect(), (OverlayRect{1940, 840, 600, 180}));
  show_recording_overlay(*app_, "Streaming");
  // The capital letter makes this an unknown mode, so it gets the small size, 384x69 after
  // scaling. The event still carries the mode as it was given.
  EXPECT_EQ(rect(), (OverlayRect{2048, 951, 384, 69}));
  EXPECT_EQ(events(), (std::vector<std::string>{"show-overlay \"recording\"", "show-overlay \"streaming\"",
                                                "show-overlay \"Streaming\""}));
  EXPECT_TRUE(log_.contains("[murvelle_lib::overlay][DEBUG] overlay bounds: x=2048 y=951 width=384 height=69 scale=1.5"));
  bool timed = false;
  // Only the start of the line is compared, because the sizes and times after it can vary.
  for (const auto& l : log_.lines()) timed |= l.starts_with("[murvelle_lib::overlay][DEBUG] overlay 'streaming': want=400x120 size_before=");
  EXPECT_TRUE(timed);
}

TEST_F(OverlayWindow, HideTellsThePageAtOnceAndHidesLater) {
  create_recording_overlay(*app_);
  show_recording_overlay(*app_, "recording");
  hide_recording_overlay(*app_);
  EXPECT_EQ(events().back(), "hide-overlay null");
  EXPECT_TRUE(window()->visible());
  after_delay();
  EXPECT_FALSE(window()->visible());
  // Hiding a hidden window still tells the page and hides again.
  hide_recording_overlay(*app_);
  EXPECT_EQ(events().back(), "hide-overlay null");
  after_delay();
  EXPECT_FALSE(window()->visible());
}

// The page is told to draw only once its window is shown: the engine keeps what a page draws in a
// window that is not on the screen.
TEST_F(OverlayWindow, ThePageDrawsOnlyInAShownWindow) {
  create_recording_overlay(*app_);
  // The listener stays as long as the shell, which outlives this test's locals.
  auto shown_at_event = std::make_shared<std::vector<bool>>();
  app_->listen("show-overlay", [this, shown_at_event](const platform::Json&) {
    // Visibility is sampled inside the event, which catches a show that announces itself before
    // the window is on screen. The three samples cover a first show, a show after a hide, and a
    // notice.
    shown_at_event->push_back(window()->visible());
  });
  show_overlay_state(*app_, "recording");
  hide_recording_overlay(*app_);
  after_delay();
  show_recording_overlay(*app_, "streaming");
  hide_recording_overlay(*app_);
  after_delay();
  show_overlay_notice(*app_, "nothing_heard", std::chrono::milliseconds(20));
  EXPECT_EQ(*shown_at_event, (std::vector<bool>{true, true, true}));
}

// A show right after a hide must not be undone by the hide's timer.
TEST_F(OverlayWindow, ShowWithinTheDelayKeepsTheWindow) {
  create_recording_overlay(*app_);
  show_recording_overlay(*app_, "recording");
  hide_recording_overlay(*app_);
  show_recording_overlay(*app_, "transcribing");
  // The hide's timer still fires and posts its work. Waiting for it proves that the work finds the
  // newer show and leaves the window alone.
  after_delay();
  EXPECT_TRUE(window()->visible());
}

// States are shown in the order they were asked for: one posted from a worker before a hide
// (or before a newer state) never shows after it.
TEST_F(OverlayWindow, AStatePostedBeforeAHideNeverShowsAfterIt) {
  create_recording_overlay(*app_);
  show_recording_overlay(*app_, "recording");
  // Joining makes sure the state is queued before the hide is requested. It runs only at
  // run_pending, after the hide, and must then see that it is out of date.
  std::thread([this] { show_overlay_state(*app_, "transcribing"); }).join();
  hide_recording_overlay(*app_);
  app_->run_pending();
  after_delay();
  EXPECT_FALSE(window()->visible());
  EXPECT_EQ(events().back(), "hide-overlay null");

  // Two states and a notice are queued from workers, then a newer state is shown directly. When
  // the queue runs, all three are outdated and must neither draw nor start a hide.
  std::thread([this] {
    show_overlay_state(*app_, "recording");
    show_overlay_state(*app_, "transcribing");
  }).join();
  std::thread([this] { show_overlay_notice(*app_, "error", std::chrono::milliseconds(20)); }).join();
  show_overlay_state(*app_, "processing");
  app_->run_pending();
  after_delay();
  after_delay();
  EXPECT_TRUE(window()->visible());
  const auto seen = events();
  EXPECT_EQ(seen.back(), "show-overlay \"processing\"");
  // An outdated state is dropped altogether: the page never hears of it, not even briefly before
  // the newer one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "show-overlay \"transcribing\""), 0);
}

// A notice after the dictation stays for its hold, then goes the way a hide does.
TEST_F(OverlayWindow, ANoticeHoldsThenHides) {
  create_recording_overlay(*app_);
  show_overlay_notice(*app_, "nothing_heard", std::chrono::milliseconds(20));
  EXPECT_TRUE(window()->visible());
  EXPECT_EQ(events(), std::vector<std::string>{"show-overlay \"nothing_heard\""});
  // The first wait covers the notice's hold, whose end starts an ordinary hide; that hide has its
  // own delay, hence the second wait.
  after_delay();
  EXPECT_EQ(events().back(), "hide-overlay null");
  after_delay();
  EXPECT_FALSE(window()->visible());
}

// A dictation started while the notice shows keeps its overlay.
TEST_F(OverlayWindow, ANewDictationOutlivesTheNotice) {
  create_recording_overlay(*app_);
  show_overlay_notice(*app_, "nothing_heard", std::chrono::milliseconds(20));
  show_recording_overlay(*app_, "recording");
  // Two waits, as many as an undisturbed notice needs to disappear, so a leftover hold or hide
  // would have taken effect by now.
  after_delay();
  after_delay();
  EXPECT_TRUE(window()->visible());
  EXPECT_EQ(events().back(), "show-overlay \"recording\"");
}

TEST_F(OverlayWindow, UpdatesUseTheLastModeAndFollowMonitorChanges) {
  create_recording_overlay(*app_);
  watch_monitor_changes(*app_);
  // The mode is remembered after the hide, so later updates still use 400x120.
  show_recording_overlay(*app_, "streaming");
  hide_recording_overlay(*app_);
  after_delay();
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) { s.overlay_position = OverlayPosition::Top; }));
  update_overlay_position(*app_);
  app_->run_pending();
  // Centred on the first monitor, x is (1280 - 400) / 2 = 440, and y is the top margin of 4.
  EXPECT_EQ(rect(), (OverlayRect{440, 4, 400, 120}));
  // Moving a hidden window must not bring it back.
  EXPECT_FALSE(window()->visible());
  monitors_->set({{"big", 0, 0, 2560, 1440, 2.0}});
  monitors_->changed();
  app_->run_pending();
  // At scale 2 the size is 800x240, the margin 8 and x (2560 - 800) / 2 = 880.
  EXPECT_EQ(rect(), (OverlayRect{880, 8, 800, 240}));
  // No monitor left: the update fails and says why; a show still shows and announces.
  monitors_->set({}, std::nullopt);
  monitors_->changed();
  app_->run_pending();
  EXPECT_TRUE(log_.contains("[murvelle_lib::overlay][ERROR] Failed to update recording overlay position: failed to "
                            "determine the monitor containing the cursor"));
  show_recording_overlay(*app_, "recording");
  EXPECT_TRUE(window()->visible());
  EXPECT_TRUE(log_.contains("[murvelle_lib::overlay][ERROR] Failed to place recording overlay: failed to determine "
                            "the monitor containing the cursor"));
  // A show places the window twice, the second time to assert the position again, and each attempt
  // logs its own failure.
  EXPECT_TRUE(log_.contains("[murvelle_lib::overlay][ERROR] Failed to re-assert recording overlay position: failed "
                            "to determine the monitor containing the cursor"));
  EXPECT_EQ(events().back(), "show-overlay \"recording\"");
}

TEST_F(OverlayWindow, PlacementFailureOfTheWindowIsReported) {
  create_recording_overlay(*app_);
  // A monitor is found this time and the window itself refuses the bounds, so its reason ends the
  // message.
  window()->set_failure("set_physical_rect", "no native window");
  show_recording_overlay(*app_, "recording");
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::overlay][ERROR] Failed to place recording overlay: failed to set overlay bounds: no native window"));
  EXPECT_TRUE(window()->visible());
}

TEST_F(OverlayWindow, WithoutMonitorsAtStartThereIsNoOverlay) {
  monitors_->set({}, std::nullopt);
  create_recording_overlay(*app_);
  EXPECT_FALSE(window());
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::overlay][DEBUG] Failed to determine overlay position, not creating overlay window"));
  // Without a window, showing, hiding and updating do nothing: no event may reach a page that does
  // not exist.
  show_recording_overlay(*app_, "recording");
  hide_recording_overlay(*app_);
  update_overlay_position(*app_);
  app_->run_pending();
  EXPECT_TRUE(app_->emitted().empty());
}

// The position and style setters re-place the window at once, shown or not.
TEST_F(OverlayWindow, TheSettersPlaceItAgain) {
  create_recording_overlay(*app_);
  show_recording_overlay(*app_, "streaming");
  ASSERT_TRUE(commands::settings_commands::change_overlay_position_setting(*app_, "top"));
  app_->run_pending();
  EXPECT_EQ(rect(), (OverlayRect{440, 4, 400, 120}));
  ASSERT_TRUE(commands::settings_commands::change_overlay_style_setting(*app_, "live"));
  // The position changes after the style setter has returned but before the queue runs. The window
  // ends at the bottom, at y = 800 - 120 - 40 = 640, so the queued placement reads the settings
  // when it runs, not when it was posted.
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) { s.overlay_position = OverlayPosition::Bottom; }));
  app_->run_pending();
  EXPECT_EQ(rect(), (OverlayRect{440, 640, 400, 120}));
}

TEST_F(OverlayWindow, StyleNoneShowsNothing) {
  create_recording_overlay(*app_);
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) { s.overlay_style = settings::OverlayStyle::None; }));
  show_overlay_state(*app_, "recording");
  // The same request from a worker goes through the main-thread queue, so both routes are checked
  // against the style.
  std::thread([&] { show_overlay_state(*app_, "recording"); }).join();
  app_->run_pending();
  EXPECT_FALSE(window()->visible());
  EXPECT_TRUE(app_->emitted().empty());
}

}  // namespace
}  // namespace murvelle::overlay
