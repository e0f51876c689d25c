#include "actions/feedback.hpp"

#include <gtest/gtest.h>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "managers/audio/resources.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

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
  testing::AppTempDir temp_{"murvelle_feedback"};
  std::shared_ptr<platform::FakeShell> app_;
};

TEST_F(FeedbackTest, OverlayStatesArePostedOnlyWhenTheOverlayIsWanted) {
  for (auto style : {settings::OverlayStyle::None, settings::OverlayStyle::Minimal, settings::OverlayStyle::Live}) {
    SCOPED_TRACE(static_cast<int>(style));
    ASSERT_TRUE(settings::update_settings(*app_, [&](auto& s) { s.overlay_style = style; }));
    const size_t before = app_->fake_window(clipboard::kOverlayLabel)->calls().size();
    for (const char* state : {kOverlayRecording, kOverlayStreaming, kOverlayTranscribing, kOverlayProcessing})
      show_overlay_state(app_, state);
    const bool wanted = style != settings::OverlayStyle::None;
    EXPECT_EQ(app_->pending_tasks(), wanted ? 4u : 0u);
    app_->run_pending();
    EXPECT_EQ(app_->fake_window(clipboard::kOverlayLabel)->calls().size() - before, wanted ? 4u : 0u);
  }
}

TEST_F(FeedbackTest, StreamPhaseAlwaysNamesItsKind) {
  emit_stream_phase(*app_, false);
  emit_stream_phase(*app_, true);
  auto events = app_->emitted();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.event, "stream-phase-event");
  EXPECT_EQ(events[0].payload.dump(), R"({"phase":"working","kind":"transcribing"})");
  EXPECT_EQ(events[1].payload.dump(), R"({"phase":"working","kind":"polishing"})");
}

TEST(Feedback, SoundFilesByThemeAndKind) {
  testing::AppTempDir temp{"murvelle_sounds"};
  auto with_dirs = platform::FakeShell::create(temp.path());
  auto without_dirs = platform::FakeShell::create();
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
    EXPECT_EQ(feedback_sound_path(*c.app, c.theme, c.stop), c.expected);
  }
}

TEST_F(FeedbackTest, TheLiveSessionSlotLookupAndAMissingManagerIsFatal) {
  app_->manage(std::make_shared<live_transcription::LiveSessionSlot>());
  auto slot = live_session_slot(*app_);
  EXPECT_EQ(slot->take(), nullptr);
  EXPECT_TRUE(slot->empty());
  EXPECT_DEATH(history_manager(*app_), "State not managed: HistoryManager");
}

}  // namespace
}  // namespace murvelle::actions
