// The dictation action's start and stop against a real microphone manager on the scripted
// device layer: what each combination of settings asks of the tray, overlay, live preview,
// live session and transcription task, the start failures and their "recording-error", and
// a cancellation that arrives while the microphone opens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/dictation_fakes.hpp"
#include "actions/transcribe_action.hpp"
#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "lib/log_capture.hpp"
#include "managers/audio/manager_fixture.hpp"

namespace murvelle::actions {
namespace {

using audio_toolkit::VadMode;
using settings::AppSettings;
using settings::LlmConfig;
using settings::LlmProviderType;
using settings::OverlayStyle;
using settings::TranscriptionSource;
using Calls = std::vector<std::string>;

LlmConfig config(LlmProviderType type, bool enabled = true) {
  LlmConfig c;
  c.id = std::string(settings::to_string(type));
  c.provider_type = type;
  c.enabled = enabled;
  c.api_key = "key-" + c.id;
  c.endpoint = "https://" + c.id + ".example";
  c.model = "model-" + c.id;
  return c;
}

class DictationTest : public testing::AudioAppTest {
 protected:
  // The base fixture goes first because app_ is used on the next line, and the ports come last
  // because they wrap the manager made just before them.
  void SetUp() override {
    AudioAppTest::SetUp();
    ipc::mount_typed_events(*app_, ipc::collect_typed_events(ipc::typed_events()));
    manager_ = make_manager();
    ports_ = std::make_shared<testing::RecordingPorts>(manager_);
  }
  // The result covers what the app has emitted since the test began, not since the last call. A
  // test that loops over cases therefore takes the count beforehand and compares with that.
  std::vector<platform::EmittedEvent> events(const std::string& name) {
    std::vector<platform::EmittedEvent> out;
    for (auto& e : app_->emitted())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Ends a recording the way the transcription task would, so the next case starts idle.
  void collect(const std::string& binding) {
    // Passing the current cancel generation tells the manager that no cancellation came in
    // between. The assertion returns from this helper only, so a failed stop is reported but the
    // calling test runs on.
    ASSERT_TRUE(manager_->stop_recording(binding, manager_->cancel_generation()));
  }

  std::shared_ptr<managers::audio::AudioRecordingManager> manager_;
  std::shared_ptr<testing::RecordingPorts> ports_;
  testing::LogCapture log_;
};

TEST(StartPlan, FollowsTheSettingsAndTheSelectedModel) {
  struct Case {
    const char* what;
    bool vad;
    // Empty means that nothing is known of the selected model; the plan then treats it like a
    // model that does not stream.
    std::optional<bool> streams;
    OverlayStyle style;
    TranscriptionSource source;
    std::vector<LlmConfig> configs;
    VadMode vad_mode;
    bool preview;
    // Empty means that no overlay is shown at all, which is different from the plain "recording"
    // state.
    std::optional<std::string> overlay;
  };
  const auto live = OverlayStyle::Live;
  const auto api = TranscriptionSource::Api;
  const auto local = TranscriptionSource::Local;
  // Three rules meet in these rows. The VAD is off when disabled, otherwise Streaming only for a
  // streaming model. The preview follows the model alone, even with no overlay. The "streaming"
  // overlay needs the Live style plus either a preview or, with the Api source, a first enabled
  // provider that is live: a disabled Deepgram before Assemblyai gives "streaming", while an
  // enabled Gemini before Deepgram gives "recording".
  const std::vector<Case> cases = {
      {"unknown model", true, std::nullopt, live, api, {}, VadMode::Normal, false, "recording"},
      {"batch model", true, false, live, local, {}, VadMode::Normal, false, "recording"},
      {"streaming model", true, true, live, local, {}, VadMode::Streaming, true, "streaming"},
      {"streaming model, no vad", false, true, live, local, {}, VadMode::Off, true, "streaming"},
      {"batch model, no vad", false, false, live, local, {}, VadMode::Off, false, "recording"},
      {"no overlay", true, true, OverlayStyle::None, local, {}, VadMode::Streaming, true, std::nullopt},
      {"minimal with preview", true, true, OverlayStyle::Minimal, local, {}, VadMode::Streaming, true,
       "recording"},
      {"minimal with live provider", true, false, OverlayStyle::Minimal, api,
       {config(LlmProviderType::Deepgram)}, VadMode::Normal, false, "recording"},
      {"live provider, local source", true, false, live, local, {config(LlmProviderType::Deepgram)},
       VadMode::Normal, false, "recording"},
      {"live provider", true, false, live, api, {config(LlmProviderType::Deepgram)}, VadMode::Normal,
       false, "streaming"},
      {"batch provider first", true, false, live, api,
       {config(LlmProviderType::Gemini), config(LlmProviderType::Deepgram)}, VadMode::Normal, false,
       "recording"},
      {"disabled live provider skipped", true, false, live, api,
       {config(LlmProviderType::Deepgram, false), config(LlmProviderType::Assemblyai)}, VadMode::Normal,
       false, "streaming"},
      {"custom is never live", true, false, live, api, {config(LlmProviderType::Custom)}, VadMode::Normal,
       false, "recording"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh settings for every row keep one row's choices out of the next; fields not set here
    // stay at their defaults.
    AppSettings s;
    s.vad_enabled = c.vad;
    s.overlay_style = c.style;
    s.transcription_source = c.source;
    s.llm_configs = c.configs;
    const auto plan = plan_recording_start(s, c.streams);
    EXPECT_EQ(plan.vad_mode, c.vad_mode);
    EXPECT_EQ(plan.live_preview, c.preview);
    EXPECT_EQ(plan.overlay_state, c.overlay);
  }
}

TEST(StartPlan, LiveProvidersAreExactlyTheFourStreamingServices) {
  // The walk relies on Custom being the last enumerator and on the values being contiguous from 0.
  // A provider declared after Custom would not be visited, and reordering the enum shifts the
  // meaning of the mask below.
  for (int i = 0; i <= static_cast<int>(LlmProviderType::Custom); ++i) {
    const auto type = static_cast<LlmProviderType>(i);
    // Declared order: gemini 0, gemini_live 1, groq 2, whisper 3, elevenlabs 4, deepgram 5,
    // assemblyai 6, custom 7.
    EXPECT_EQ(is_live_provider(type), i <= 6 && ((0x72 >> i) & 1)) << settings::to_string(type);
  }
}

TEST(StartError, IsClassifiedByItsTextInAnyLetterCase) {
  struct Case {
    std::string error;
    const char* type;
  };
  // The known phrases match anywhere in the text. The configuration failure counts as a missing
  // device only together with the CoreAudio part; the same sentence without it stays "unknown".
  const std::vector<Case> cases = {
      {"Access is denied.", "microphone_permission_denied"},
      {"ACCESS IS DENIED", "microphone_permission_denied"},
      {"open failed: Permission denied", "microphone_permission_denied"},
      {"HRESULT 0x80070005", "microphone_permission_denied"},
      {"No input device found", "no_input_device"},
      {"stream: NO INPUT DEVICE FOUND here", "no_input_device"},
      {"Failed to fetch preferred config: CoreAudio error", "no_input_device"},
      {"Failed to fetch preferred config", "unknown"},
      {"Already recording", "unknown"},
      {"Recorder not available", "unknown"},
      {"Failed to start recorder: Recorder is not open", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_start_error(c.error), c.type) << c.error;
    // Matching ignores letter case, but the detail must carry the error exactly as it came in.
    // Comparing the dumped text checks that along with the field names.
    EXPECT_EQ(recording_error_payload(c.error).dump(),
              platform::Json({{"error_type", c.type}, {"detail", c.error}}).dump());
  }
}

TEST_F(DictationTest, EachSettingsCombinationStartsWhatItNeeds) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> change;
    std::optional<bool> streams;
    Calls calls;
  };
  // Nothing says "recording" before the microphone delivers: the overlay comes with the readiness.
  // Nothing that can wait comes before the microphone: the tray and the model load are last.
  auto with = [&](Calls middle, std::optional<std::string> overlay, Calls tail = {}) {
    // Builds the full expected call list from the parts that vary. With start_stream, "streaming"
    // and live_session:deepgram it gives vad_preload, start_stream, readiness, the overlay entry,
    // register_cancel, live_session:deepgram, tray:recording, model_load. The lists are compared
    // whole, so a changed order fails as much as a missing call.
    Calls out = {"vad_preload"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.push_back("readiness");
    if (overlay) out.push_back("overlay on the first samples:" + *overlay);
    out.push_back("register_cancel");
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), {"tray:recording", "model_load"});
    return out;
  };
  bool tray_before_microphone = false;
  // The hook looks at the manager at the moment of each tray call, which the call list alone
  // cannot show. Because of the |=, a single early call in any case stays visible until the check
  // after the loops.
  ports_->on_tray = [&] { tray_before_microphone |= !manager_->is_recording(); };
  // Rows that set no source or style lean on the defaults, which behave as the Api source with the
  // Live overlay. Changing those defaults changes what these rows expect.
  const std::vector<Case> cases = {
      {"defaults", [](AppSettings&) {}, std::nullopt, with({}, "recording")},
      {"streaming model", [](AppSettings&) {}, true, with({"start_stream"}, "streaming")},
      {"no overlay", [](AppSettings& s) { s.overlay_style = OverlayStyle::None; }, true,
       with({"start_stream"}, std::nullopt)},
      {"minimal overlay", [](AppSettings& s) { s.overlay_style = OverlayStyle::Minimal; }, true,
       with({"start_stream"}, "recording")},
      {"live provider, local source",
       [](AppSettings& s) {
         s.transcription_source = TranscriptionSource::Local;
         s.llm_configs = {config(LlmProviderType::Deepgram)};
       },
       false, with({}, "recording")},
      {"live provider and streaming model",
       [](AppSettings& s) { s.llm_configs = {config(LlmProviderType::Deepgram)}; }, true,
       with({"start_stream"}, "streaming", {"live_session:deepgram"})},
      {"batch provider before a live one",
       [](AppSettings& s) { s.llm_configs = {config(LlmProviderType::Gemini), config(LlmProviderType::Deepgram)}; },
       false, with({}, "recording")},
      {"disabled live provider skipped",
       [](AppSettings& s) {
         s.llm_configs = {config(LlmProviderType::Deepgram, false), config(LlmProviderType::Assemblyai)};
       },
       false, with({}, "streaming", {"live_session:assemblyai"})},
  };
  for (const auto& c : cases) {
    // Both bindings start in exactly the same way.
    for (const char* binding : {"transcribe", "transcribe_with_post_process"}) {
      SCOPED_TRACE(std::string(c.what) + " / " + binding);
      change_settings([&](AppSettings& s) {
        s = AppSettings{};
        c.change(s);
      });
      // The recorded calls pile up, so they are emptied before each start; otherwise the
      // comparison would include the previous binding's calls.
      ports_->clear();
      ports_->model_streams = c.streams;
      auto action = testing::action_with(ports_, std::string(binding) != "transcribe");
      action->start(app_, binding, "ctrl+space");
      EXPECT_EQ(ports_->calls(), c.calls);
      EXPECT_TRUE(manager_->is_recording());
      EXPECT_TRUE(events(kRecordingErrorEvent).empty());
      ASSERT_FALSE(ports_->kept_readiness().empty());
      // The readiness wait must carry the generation of the recording just started, since that
      // number is how a wait left over from an earlier recording is told apart.
      EXPECT_EQ(ports_->kept_readiness().back().generation, manager_->recording_generation());
      collect(binding);
    }
  }
  EXPECT_FALSE(tray_before_microphone);
  // The hook refers to a local variable of this test while the ports belong to the fixture and
  // outlive it, so it is removed before the variable goes away.
  ports_->on_tray = nullptr;
  // The live session gets its provider's own configuration.
  const auto requests = ports_->live_requests();
  // The last request comes from the last row of the table, where a disabled Deepgram stands before
  // Assemblyai. Moving that row or adding a live one after it changes the values expected here.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().provider_type, "assemblyai");
  EXPECT_EQ(requests.back().api_key, "key-assemblyai");
  EXPECT_EQ(requests.back().endpoint, "https://assemblyai.example");
  EXPECT_EQ(requests.back().model, "model-assemblyai");
  EXPECT_EQ(requests.back().selected_language, "auto");
}

TEST_F(DictationTest, AFailedStartReportsItsErrorLeavesEverythingIdleAndTheNextPressRetries) {
  struct Case {
    const char* what;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    std::string payload;
  };
  // The two failures differ in what they leave behind: without a device the manager is idle, while
  // in the second case another binding holds the recording and must keep it.
  const std::vector<Case> cases = {
      {"microphone missing", [&] { devices_->set_default(platform::AudioDirection::Input, std::nullopt); },
       [&] { devices_->set_default(platform::AudioDirection::Input, "desk"); },
       R"({"error_type":"no_input_device","detail":"No input device found"})"},
      {"already recording",
       [&] { ASSERT_TRUE(manager_->try_start_recording("transcribe_with_post_process", VadMode::Off)); },
       [&] { collect("transcribe_with_post_process"); },
       R"({"error_type":"unknown","detail":"Already recording"})"},
  };
  auto action = testing::action_with(ports_, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Work still queued from the previous case runs before the count is taken, so it cannot be
    // mistaken for an event of this start.
    app_->run_pending();
    const size_t before = events(kRecordingErrorEvent).size();
    c.break_it();
    ports_->clear();
    // Read after the breakage and before the start: false for the missing microphone, true when
    // the other binding is recording. The failed start must leave that answer unchanged.
    const bool was_recording = manager_->is_recording();
    action->start(app_, "transcribe", "ctrl+space");
    EXPECT_EQ(ports_->calls(), (Calls{"vad_preload", "abort_stream", "hide_overlay", "tray:idle"}));
    const auto errors = events(kRecordingErrorEvent);
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_FALSE(errors.back().target) << "to every window";
    EXPECT_EQ(errors.back().payload.dump(), c.payload);
    EXPECT_EQ(manager_->is_recording(), was_recording);
    EXPECT_EQ(manager_->state().binding_id, was_recording ? "transcribe_with_post_process" : "");

    c.mend_it();
    action->start(app_, "transcribe", "ctrl+space");
    EXPECT_TRUE(manager_->is_recording());
    EXPECT_EQ(manager_->state(), managers::audio::RecordingState::recording("transcribe"));
    collect("transcribe");
  }
}

TEST_F(DictationTest, ACancelWhileTheMicrophoneOpensEndsTheRecordingItWouldHaveStarted) {
  auto action = testing::action_with(ports_, false);
  // The cancellation finds the manager idle: only its counters move.
  ports_->before_microphone = [&] { manager_->cancel_recording(); };
  action->start(app_, "transcribe", "ctrl+space");
  EXPECT_FALSE(manager_->is_recording());
  EXPECT_EQ(manager_->state(), managers::audio::RecordingState::idle());
  EXPECT_FALSE(manager_->stream_open());
  // The clean-up is the same as after a failed start, with no readiness wait and no cancel
  // shortcut registered, but a cancellation is not an error and so no error event may follow.
  EXPECT_EQ(ports_->calls(), (Calls{"vad_preload", "abort_stream", "hide_overlay", "tray:idle"}));
  EXPECT_TRUE(events(kRecordingErrorEvent).empty());

  // The next press records normally.
  ports_->before_microphone = nullptr;
  action->start(app_, "transcribe", "ctrl+space");
  EXPECT_TRUE(manager_->is_recording());
  collect("transcribe");
}

TEST_F(DictationTest, StopShowsTheRightFeedbackAndHandsTheRecordingToTheTask) {
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> change;
    bool preview_streaming;
    bool streaming_overlay;
    std::optional<std::string> overlay;
  };
  // With the Live style, a streaming preview or a live first enabled provider keeps the streaming
  // overlay, which gets a phase event instead of "overlay:transcribing". The Minimal style gets
  // the plain overlay call even while a preview streams, and with no overlay neither is sent.
  const std::vector<Case> cases = {
      {"live overlay, local, no preview", [](AppSettings& s) { s.transcription_source = TranscriptionSource::Local; },
       false, false, "overlay:transcribing"},
      {"live overlay, preview streaming",
       [](AppSettings& s) { s.transcription_source = TranscriptionSource::Local; }, true, true, std::nullopt},
      {"minimal overlay, preview streaming", [](AppSettings& s) { s.overlay_style = OverlayStyle::Minimal; },
       true, false, "overlay:transcribing"},
      {"batch provider first",
       [](AppSettings& s) { s.llm_configs = {config(LlmProviderType::Groq), config(LlmProviderType::Deepgram)}; },
       false, false, "overlay:transcribing"},
      {"disabled live provider skipped",
       [](AppSettings& s) {
         s.llm_configs = {config(LlmProviderType::Deepgram, false), config(LlmProviderType::Assemblyai)};
       },
       false, true, std::nullopt},
      {"no overlay", [](AppSettings& s) { s.overlay_style = OverlayStyle::None; }, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool post_process : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (post_process ? " / post-process" : ""));
      change_settings([&](AppSettings& s) {
        s = AppSettings{};
        c.change(s);
      });
      const std::string binding = post_process ? "transcribe_with_post_process" : "transcribe";
      auto action = testing::action_with(ports_, post_process);
      action->start(app_, binding, "ctrl+space");
      ASSERT_TRUE(manager_->is_recording());
      // Cleared after the start so that only the stop's own calls are compared. The preview flag
      // is set here too, as it describes the moment of the stop.
      ports_->clear();
      ports_->preview_streaming = c.preview_streaming;
      const size_t phases_before = events("stream-phase-event").size();
      const auto generation = manager_->recording_generation();

      action->stop(app_, binding, "ctrl+space");
      // The order matters: the cancel shortcut is released first, the feedback follows, and the
      // task comes last, once everything the user sees has changed.
      Calls expected = {"unregister_cancel", "tray:transcribing"};
      if (c.overlay) expected.push_back(*c.overlay);
      expected.push_back("task");
      EXPECT_EQ(ports_->calls(), expected);
      const auto phases = events("stream-phase-event");
      ASSERT_EQ(phases.size(), phases_before + (c.streaming_overlay ? 1 : 0));
      if (c.streaming_overlay) {
        EXPECT_EQ(phases.back().payload.dump(), R"({"phase":"working","kind":"transcribing"})");
      }
      // A readiness wait still pending for this recording is stale from now on.
      EXPECT_EQ(manager_->recording_generation(), generation + 1);

      auto task = ports_->take_task();
      ASSERT_TRUE(task);
      EXPECT_EQ(task->binding_id, binding);
      EXPECT_EQ(task->post_process, post_process);
      EXPECT_EQ(task->streaming_overlay, c.streaming_overlay);
      // The task is given the cancel generation as it stood at the stop; a later cancellation
      // moves the manager's counter away from it, which is how the task can notice.
      EXPECT_EQ(task->stop_value, manager_->cancel_generation());
      EXPECT_EQ(task->audio, manager_);
      EXPECT_EQ(task->app, app_);
      EXPECT_FALSE(task->live_session);
      // The stop leaves the recorder to the task.
      EXPECT_TRUE(manager_->is_recording());
      collect(binding);
    }
  }
}

// Answers at once and ignores the time limit. Its fixed text lets a test recognise that the
// session it parked is the one the task received.
struct FixedSession final : live_transcription::ActiveLiveSession {
  Result<live_transcription::LiveFinal> finalize(std::chrono::milliseconds) override {
    return live_transcription::LiveFinal{"hello", false};
  }
};

TEST_F(DictationTest, StopTakesTheLiveSessionAndPlaysTheStopSoundWhenAsked) {
  for (const bool feedback : {false, true}) {
    SCOPED_TRACE(feedback ? "audio feedback" : "silent");
    change_settings([&](AppSettings& s) {
      s = AppSettings{};
      s.audio_feedback = feedback;
      s.sound_theme = settings::SoundTheme::Pop;
    });
    auto action = testing::action_with(ports_, false);
    action->start(app_, "transcribe", "ctrl+space");
    // The session is parked after the start, since these settings name no live provider and the
    // start opens none itself.
    ports_->parked_session = std::make_unique<FixedSession>();
    ports_->clear();
    action->stop(app_, "transcribe", "ctrl+space");
    const auto calls = ports_->calls();
    // Only the sound is counted, as the rest of the call order has its own test. The file name
    // follows the Pop theme chosen above.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sound:pop_stop.wav"), feedback ? 1 : 0);
    auto task = ports_->take_task();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->live_session);
    EXPECT_EQ(task->live_session->finalize(std::chrono::seconds(1))->text, "hello");
    // The session has a single owner: once the task holds it, the parking place must be empty, or
    // a later stop could pick up a session that belongs to an earlier recording.
    EXPECT_FALSE(ports_->parked_session);
    collect("transcribe");
  }
}

}  // namespace
}  // namespace murvelle::actions
