/*
 * Checks how a dictation's state reaches the user: overlay, tray icon, stream phase events and
 * sound files. Overlay states asked for through the shell wait in its queue until run_pending, so
 * the tests first ask, then run the queue, then look at the window and the emitted events. The
 * FeedbackTest cases use a plain window that only carries the overlay's label, while those that
 * check placement or visibility build the overlay through its own start-up function.
 */
#include "actions/feedback.hpp"

#include <algorithm>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "managers/audio/resources.hpp"
#include "overlay/overlay.hpp"
#include "platform/fake/fake_monitors.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/fake_tray.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"
#include "tray/tray.hpp"

namespace murvelle::actions {
namespace {

platform::WindowOptions overlay_window() {
  platform::WindowOptions options;
  options.label = clipboard::kOverlayLabel;
  return options;
}

class FeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = platform::FakeShell::create(temp_.path());
    ipc::mount_typed_events(*app_, ipc::collect_typed_events(ipc::typed_events()));
    ASSERT_TRUE(app_->create_window(overlay_window()));
  }
  // Declared before the shell so that it is destroyed after it; the directory outlives the shell
  // that was created on it.
  testing::AppTempDir temp_{"murvelle_feedback"};
  std::shared_ptr<platform::FakeShell> app_;
};

TEST_F(FeedbackTest, OverlayStatesArePostedOnlyWhenTheOverlayIsWanted) {
  for (auto style : {settings::OverlayStyle::None, settings::OverlayStyle::Minimal, settings::OverlayStyle::Live}) {
    SCOPED_TRACE(static_cast<int>(style));
    ASSERT_TRUE(settings::update_settings(*app_, [&](auto& s) { s.overlay_style = style; }));
    // The window is the same for all three styles and its call list keeps growing, so each round
    // measures the difference from here.
    const size_t before = app_->fake_window(clipboard::kOverlayLabel)->calls().size();
    for (const char* state : {kOverlayRecording, kOverlayStreaming, kOverlayTranscribing, kOverlayProcessing})
      show_overlay_state(app_, state);
    const bool wanted = style != settings::OverlayStyle::None;
    // Style None must queue nothing at all. With the other two, each of the four states asked for
    // is one task, which makes four.
    EXPECT_EQ(app_->pending_tasks(), wanted ? 4u : 0u);
    app_->run_pending();
    EXPECT_EQ(app_->fake_window(clipboard::kOverlayLabel)->calls().size() - before, wanted ? 4u : 0u);
  }
}

// The overlay's state waits in the shell's own queue; a loop that ends before running it must
// not keep the shell alive.
TEST_F(FeedbackTest, AnOverlayStateLeftInTheQueueLetsTheShellGo) {
  ASSERT_TRUE(settings::update_settings(*app_, [](auto& s) { s.overlay_style = settings::OverlayStyle::Minimal; }));
  show_overlay_state(app_, kOverlayRecording);
  // Makes sure that a state really is waiting; with an empty queue the check below would prove
  // nothing.
  ASSERT_EQ(app_->pending_tasks(), 1u);
  std::weak_ptr<platform::Shell> shell = app_;
  app_.reset();
  // app_ was the test's only strong reference. A queued task holding another would form a cycle,
  // the shell owning the task and the task the shell, and the weak pointer would not expire.
  EXPECT_TRUE(shell.expired());
}

// The flag picks the kind: false gives "transcribing" and true gives "polishing", both in the
// phase "working".
TEST_F(FeedbackTest, StreamPhaseAlwaysNamesItsKind) {
  emit_stream_phase(*app_, false);
  emit_stream_phase(*app_, true);
  auto events = app_->emitted();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.event, "stream-phase-event");
  // Comparing the dumped text also fixes the order of the keys, phase before kind.
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"working","kind":"transcribing"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"phase":"working","kind":"polishing"})");
}

TEST(Feedback, SoundFilesByThemeAndKind) {
  testing::AppTempDir temp{"murvelle_sounds"};
  auto with_dirs = platform::FakeShell::create(temp.path());
  // Created without a path, this shell has no data directory, which the custom theme needs for its
  // files.
  auto without_dirs = platform::FakeShell::create();
  // Both shells get the same resource folder, so the data directory is the only difference between
  // them.
  for (auto& app : {with_dirs, without_dirs})
    app->manage(std::make_shared<managers::audio::ResourceFolder>(managers::audio::ResourceFolder{"/opt/m"}));
  struct Case {
    std::shared_ptr<platform::FakeShell> app;
    settings::SoundTheme theme;
    bool stop;
    std::optional<std::filesystem::path> expected;
  };
  const auto data = *with_dirs->app_data_dir();
  const Case cases[] = {
      {with_dirs, settings::SoundTheme::Marimba, false, "/opt/m/resources/marimba_start.wav"},
      {with_dirs, settings::SoundTheme::Marimba, true, "/opt/m/resources/marimba_stop.wav"},
      {with_dirs, settings::SoundTheme::Pop, false, "/opt/m/resources/pop_start.wav"},
      {with_dirs, settings::SoundTheme::Pop, true, "/opt/m/resources/pop_stop.wav"},
      {with_dirs, settings::SoundTheme::Custom, false, data / "custom_start.wav"},
      {with_dirs, settings::SoundTheme::Custom, true, data / "custom_stop.wav"},
      {without_dirs, settings::SoundTheme::Custom, true, std::nullopt},
      {without_dirs, settings::SoundTheme::Pop, true, "/opt/m/resources/pop_stop.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected->string() : "none");
    // The last two rows show the split: without a data directory the custom theme yields no path,
    // while Pop still resolves because it needs the resource folder alone.
    EXPECT_EQ(feedback_sound_path(*c.app, c.theme, c.stop), c.expected);
  }
}

// A shell on one 1280x800 monitor with the overlay window start-up makes.
std::shared_ptr<platform::FakeShell> shell_with_overlay(const testing::AppTempDir& temp) {
  auto app = platform::FakeShell::create(temp.path());
  auto monitors = std::make_shared<platform::FakeMonitors>();
  monitors->set({{"a", 0, 0, 1280, 800, 1.0}}, 0);
  // Registered under the interface type. Without the explicit argument the type would be deduced
  // as FakeMonitors, and a lookup of platform::Monitors would not find it.
  app->manage<platform::Monitors>(monitors);
  overlay::create_recording_overlay(*app);
  return app;
}

// With the overlay window and the tray made at start-up, the dictation's calls reach them:
// the overlay is placed and mapped, the page hears the state, the tray shows recording.
TEST(Feedback, DictationDrivesTheOverlayWindowAndTheTrayIcon) {
  testing::AppTempDir temp{"murvelle_feedback_windows"};
  auto app = shell_with_overlay(temp);
  auto window = app->fake_window(clipboard::kOverlayLabel);
  ASSERT_TRUE(window);
  tray::TraySources sources;
  // The icon paths expected below are built from this same directory.
  sources.resource_dir = MURVELLE_TEST_BUILD_DIR;
  app->manage(std::make_shared<tray::TraySyncState>(std::move(sources)));
  auto icon = std::make_shared<platform::FakeTray>();
  app->manage<platform::TrayIcon>(icon);
  // Writes each event as its name, a space and the payload as JSON, so text keeps its quotes and
  // an empty payload reads "null".
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& e : app->emitted()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  };
  // A tray that has no menu yet counts as one without the cancel entry.
  auto has_cancel = [&] {
    const auto menu = icon->menu();
    return menu && std::any_of(menu->entries.begin(), menu->entries.end(), [](const auto& e) { return e.id == "cancel"; });
  };

  // The requests come from another thread, as a worker's would. Joining it at once keeps the order
  // fixed, and the queued window work then runs on the test's thread.
  std::thread([&] {
    set_tray_state(*app, clipboard::TrayState::Recording);
    show_overlay_state(app, kOverlayRecording);
  }).join();
  app->run_pending();
  EXPECT_TRUE(window->visible());
  auto rect = window->physical_rect();
  ASSERT_TRUE(rect);
  // The overlay is centred, (1280 - 256) / 2 = 512, and its lower edge at 714 + 46 = 760 leaves 40
  // pixels to the bottom of the 800 pixel monitor. The scale is 1.0, so no conversion enters these
  // numbers.
  EXPECT_EQ(std::tuple(rect->first.x, rect->first.y, rect->second.width, rect->second.height),
            std::tuple(512, 714, 256u, 46u));
  EXPECT_EQ(events(), (std::vector<std::string>{"show-overlay \"recording\""}));
  EXPECT_EQ(icon->icon_file(), std::filesystem::path(MURVELLE_TEST_BUILD_DIR) / "resources/tray_recording.png");
  EXPECT_TRUE(has_cancel());

  std::thread([&] {
    set_tray_state(*app, clipboard::TrayState::Idle);
    hide_overlay(*app);
  }).join();
  // The page is told to hide before the queue runs; the window itself follows only after the steps
  // below.
  EXPECT_EQ(events().back(), "hide-overlay null");
  // The window's hide is posted separately and may not be queued yet. Running the queue without
  // this wait could miss it and leave the window visible.
  app->try_state<overlay::OverlayState>()->wait_hides_posted();
  app->run_pending();
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(icon->icon_file(), std::filesystem::path(MURVELLE_TEST_BUILD_DIR) / "resources/tray_idle.png");
  EXPECT_FALSE(has_cancel());
}

// A state asked for by a worker before the hide (a failed file transcription) never shows
// after it, and neither does one asked for before a newer state.
TEST(Feedback, AnOverlayStateAskedForBeforeAHideNeverShowsAfterIt) {
  testing::AppTempDir temp{"murvelle_feedback_order"};
  auto app = shell_with_overlay(temp);
  auto window = app->fake_window(clipboard::kOverlayLabel);
  ASSERT_TRUE(window);
  std::thread([&] {
    show_overlay_state(app, kOverlayTranscribing);
    hide_overlay(*app);
  }).join();
  // Runs the show that was queued before the hide, which by now must have no lasting effect. The
  // second run, after the wait, picks up the posted hide.
  app->run_pending();
  app->try_state<overlay::OverlayState>()->wait_hides_posted();
  app->run_pending();
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(clipboard::indicators(*app)->overlay_visible);
  std::thread([&] {
    show_overlay_state(app, kOverlayRecording);
    show_overlay_state(app, kOverlayTranscribing);
  }).join();
  app->run_pending();
  std::vector<std::string> shown;
  for (const auto& e : app->emitted())
    if (e.event == "show-overlay") shown.push_back(e.payload.get<std::string>());
  // Two states were asked for before the queue ran, yet only the newer one may be announced; the
  // recording state is dropped without an event.
  EXPECT_EQ(shown, std::vector<std::string>{kOverlayTranscribing});
  EXPECT_TRUE(window->visible());
}

TEST_F(FeedbackTest, TheLiveSessionSlotLookupAndAMissingManagerIsFatal) {
  app_->manage(std::make_shared<live_transcription::LiveSessionSlot>());
  auto slot = live_session_slot(*app_);
  // Taking from an empty slot yields null and leaves the slot empty.
  EXPECT_EQ(slot->take(), nullptr);
  EXPECT_TRUE(slot->empty());
  // EXPECT_DEATH runs the lookup in a child process, so its abort does not end the test run, and
  // matches the text against what the child wrote to standard error.
  EXPECT_DEATH(history_manager(*app_), "State not managed: HistoryManager");
}

}  // namespace
}  // namespace murvelle::actions
