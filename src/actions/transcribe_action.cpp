/*
 * Turns a start into a running recording and a stop into a transcription task. Both reach the
 * managers through a DictationPorts object, by default built anew for each call, so the action
 * itself carries nothing from start to stop; what connects them is the managers' state, the
 * live-session slot and two counters. The recording generation tells whether a recording is still
 * the current one, and the cancel generation tells whether a cancel has happened since a value was
 * read. Start opens the microphone before the slower steps, and stop makes pending readiness waits
 * stale before anything else.
 */
#include "actions/transcribe_action.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "actions/feedback.hpp"
#include "audio_feedback/audio_feedback.hpp"
#include "lib/logging.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"

namespace murvelle::actions {

using Clock = std::chrono::steady_clock;
using managers::audio::AudioRecordingManager;
using managers::audio::format_duration;
using settings::LlmProviderType;
using settings::OverlayStyle;
using settings::TranscriptionSource;

namespace {

std::string since(Clock::time_point from) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which the
// bytes of non-ASCII error texts can be where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The program's ports: the managers in the shell's managed state. One missing manager turns
// its steps into nothing (logged once per call) rather than ending the program.
class AppDictationPorts final : public DictationPorts {
 public:
  // Both managers are looked up once, here, and the shared pointers keep them alive as long as
  // this object. The model manager, the history and the live-session slot are looked up when a
  // call needs them.
  explicit AppDictationPorts(platform::AppHandle app)
      : app_(std::move(app)),
        audio_(app_->try_state<AudioRecordingManager>()),
        transcription_(app_->try_state<transcription::TranscriptionManager>()) {
    if (!audio_) logging::error(kActionsLog, "The audio recording manager is not registered");
    if (!transcription_) logging::error(kActionsLog, "The transcription manager is not registered");
  }

  std::shared_ptr<AudioRecordingManager> audio() override { return audio_; }

  void initiate_model_load() override {
    if (transcription_) transcription_->initiate_model_load();
  }
  void start_stream() override {
    if (transcription_) transcription_->start_stream();
  }
  void abort_stream() override {
    if (transcription_) transcription_->abort_stream();
  }
  bool live_preview_streaming() override { return transcription_ && transcription_->stream_live().load(); }
  // Nothing is returned when the model manager is not registered or does not know the id, which
  // keeps "unknown" apart from a definite no. plan_recording_start treats both as a model that
  // does not stream.
  std::optional<bool> model_supports_streaming(const std::string& model_id) override {
    auto models = app_->try_state<managers::model::ModelManager>();
    if (!models) return std::nullopt;
    auto info = models->get_model_info(model_id);
    if (!info) return std::nullopt;
    return info->supports_streaming;
  }

  void set_tray(clipboard::TrayState state) override { set_tray_state(*app_, state); }
  void show_overlay_state(const std::string& state) override { actions::show_overlay_state(app_, state); }
  void hide_overlay() override { actions::hide_overlay(*app_); }

  void register_cancel_shortcut() override { shortcut::register_cancel_shortcut(*app_); }
  void unregister_cancel_shortcut() override { shortcut::unregister_cancel_shortcut(*app_); }

  void start_vad_preload() override { actions::start_vad_preload(*readiness_runner(*app_), audio_); }
  void start_readiness(ReadinessInputs inputs) override {
    start_readiness_thread(*readiness_runner(*app_), std::move(inputs));
  }

  void spawn_live_session(live_transcription::LiveStartRequest request) override {
    auto slot = app_->try_state<live_transcription::LiveSessionSlot>();
    if (!slot) {
      logging::error(kActionsLog, "The live-session slot is not registered");
      return;
    }
    // The session reaches the recorder through the samples it is handed, never the manager.
    live_transcription::LiveStartHooks hooks;
    // The hooks can outlive this call, so they hold the manager weakly. Once it is gone,
    // installing a sink does nothing and still_current answers false.
    std::weak_ptr<managers::audio::AudioRecordingManager> weak = audio_;
    hooks.install_sink = [weak](auto sink) {
      if (auto manager = weak.lock()) manager->set_live_audio_sink(std::move(sink));
    };
    // Both numbers are copied out of the request here, before the request is moved into the task
    // below. A cancel moves one away and a newer recording the other, and either difference is
    // enough to make the session stale.
    hooks.still_current = [weak, cancel = request.cancel_generation, recording = request.recording_generation] {
      auto manager = weak.lock();
      return manager && manager->cancel_generation() == cancel && manager->recording_generation() == recording;
    };
    live_transcription::spawn_live_session_task(app_, std::move(request), std::move(hooks), std::move(slot));
  }
  // A null result covers both a slot that is not registered and a slot with no session to hand
  // over; the caller treats them alike.
  std::unique_ptr<live_transcription::ActiveLiveSession> take_live_session() override {
    auto slot = app_->try_state<live_transcription::LiveSessionSlot>();
    return slot ? slot->take() : nullptr;
  }

  void play_sound_detached(std::filesystem::path path) override {
    audio_feedback::play_sound_detached(app_, std::move(path));
  }
  // Only handles the caller left empty are filled in, so a caller can supply its own managers. A
  // manager that is not registered stays null in the inputs.
  void spawn_transcription_task(TranscriptionInputs inputs) override {
    if (!inputs.transcription) inputs.transcription = transcription_;
    if (!inputs.history) inputs.history = app_->try_state<history::HistoryManager>();
    (void)actions::spawn_transcription_task(std::move(inputs));
  }

 private:
  platform::AppHandle app_;
  std::shared_ptr<AudioRecordingManager> audio_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
};

}  // namespace

std::shared_ptr<DictationPorts> app_dictation_ports(const platform::AppHandle& app) {
  return std::make_shared<AppDictationPorts>(app);
}

bool is_live_provider(LlmProviderType type) {
  switch (type) {
    case LlmProviderType::GeminiLive:
    case LlmProviderType::Elevenlabs:
    case LlmProviderType::Deepgram:
    case LlmProviderType::Assemblyai:
      return true;
    default:
      return false;
  }
}

// The first enabled entry alone decides. If the list holds an enabled non-live provider followed
// by an enabled Deepgram one, the answer is null, because the search does not go on to the second.
// The pointer refers into the settings passed in, so it is valid only while that object lives and
// its list is unchanged.
const settings::LlmConfig* live_provider(const settings::AppSettings& settings) {
  if (settings.transcription_source != TranscriptionSource::Api) return nullptr;
  auto first = std::find_if(settings.llm_configs.begin(), settings.llm_configs.end(),
                            [](const settings::LlmConfig& c) { return c.enabled; });
  if (first == settings.llm_configs.end() || !is_live_provider(first->provider_type)) return nullptr;
  return &*first;
}

// Example: with the voice filter on, the Live overlay and a streaming model, the plan is Streaming
// mode, a live preview and the "streaming" overlay. With a non-streaming model but a live provider
// selected, it is Normal mode and no preview, yet still the "streaming" overlay, since the
// provider supplies the text. With the overlay style None the state stays empty, and the readiness
// step then shows nothing.
StartPlan plan_recording_start(const settings::AppSettings& settings, std::optional<bool> model_streams) {
  StartPlan plan;
  const bool streams = model_streams.value_or(false);
  if (settings.vad_enabled)
    plan.vad_mode = streams ? audio_toolkit::VadMode::Streaming : audio_toolkit::VadMode::Normal;
  plan.live_preview = streams;
  plan.streaming_overlay = plan.live_preview || live_provider(settings) != nullptr;
  if (settings.overlay_style != OverlayStyle::None)
    plan.overlay_state =
        settings.overlay_style == OverlayStyle::Live && plan.streaming_overlay ? "streaming" : "recording";
  return plan;
}

// Sorts an error text into one of three types, with the permission test first. Matching ignores
// ASCII case. "Failed to fetch preferred config" counts as a missing device only when the text
// also mentions CoreAudio; without that it is "unknown".
std::string classify_start_error(std::string_view error) {
  if (audio_toolkit::is_microphone_permission_error(error)) return "microphone_permission_denied";
  const std::string text = lower(error);
  if (text.find("no input device found") != std::string::npos ||
      (text.find("failed to fetch preferred config") != std::string::npos &&
       text.find("coreaudio") != std::string::npos))
    return "no_input_device";
  return "unknown";
}

platform::Json recording_error_payload(const std::string& error) {
  platform::Json payload = platform::Json::object();
  payload["error_type"] = classify_start_error(error);
  payload["detail"] = error;
  return payload;
}

// Unlike the plan made at the start, this asks whether a preview is actually streaming now, not
// whether the model could stream. A streaming model whose preview is not live therefore gets the
// ordinary "transcribing" overlay, unless a live provider is selected.
bool stop_keeps_streaming_overlay(const settings::AppSettings& settings, bool live_preview_streaming) {
  if (settings.overlay_style != OverlayStyle::Live) return false;
  return live_preview_streaming || live_provider(settings) != nullptr;
}

TranscribeAction::TranscribeAction(bool post_process, PortsFactory ports)
    : post_process_(post_process), ports_(std::move(ports)) {}

// A factory given to the constructor replaces the program's own ports, which lets the start and
// stop sequences run against other implementations.
std::shared_ptr<DictationPorts> TranscribeAction::ports(const platform::AppHandle& app) const {
  return ports_ ? ports_(app) : app_dictation_ports(app);
}

// Three endings are possible: cancelled during opening, failed to open, or recording. The first
// two undo the preview stream, the overlay and the tray; only a failure also emits an error event.
// The cancel shortcut and the live session are set up on the third path alone, so the early
// returns have neither to take back.
void TranscribeAction::start(const platform::AppHandle& app, const std::string& binding_id,
                             const std::string& /*shortcut*/) {
  const auto started = Clock::now();
  logging::debug(kActionsLog, "TranscribeAction::start called for binding: {}", binding_id);
  auto io = ports(app);
  auto audio = io->audio();
  // A cancellation that runs while the microphone opens finds the manager idle; this value
  // lets the start notice it afterwards and undo its own recording.
  const uint64_t cancel_at_start = audio ? audio->cancel_generation() : 0;

  // Nothing that can wait stands between the press and the microphone: a user speaks at once,
  // and whatever comes before the stream opens is cut from the first word. The tray and the
  // model load follow the microphone and what it sets off; the voice filter loads aside.
  auto step = Clock::now();
  io->start_vad_preload();
  const std::string binding = binding_id;
  const auto settings = settings::load_settings(*app);
  const auto plan = plan_recording_start(settings, io->model_supports_streaming(settings.selected_model));
  // The preview stream starts before the recording, so that it exists when the first samples
  // arrive. Both early returns below must therefore abort it.
  if (plan.live_preview) io->start_stream();
  const auto stream_plan = since(step);

  logging::debug(kActionsLog, "start-path pre-recording steps: vad_preload+settings+stream_plan={}", stream_plan);
  logging::debug(kActionsLog, "Microphone mode - always_on: {}", settings.always_on_microphone);

  const auto requested = Clock::now();
  Result<managers::audio::RecordingStart> recording =
      audio ? audio->try_start_recording(binding, plan.vad_mode) : fail("Recorder not available");
  // Using audio without a null check is sound here, because a missing manager yields a failed
  // result and the first half of the condition is then false.
  if (recording && audio->cancel_generation() != cancel_at_start) {
    // Cancelled while the microphone opened: the recording must not outlive the cancel.
    logging::debug(kActionsLog, "Recording start was cancelled while the microphone opened");
    audio->cancel_recording();
    io->abort_stream();
    io->hide_overlay();
    io->set_tray(clipboard::TrayState::Idle);
    logging::debug(kActionsLog, "TranscribeAction::start completed in {}", since(started));
    return;
  }
  if (!recording) {
    logging::debug(kActionsLog, "Failed to start recording: {}", recording.error());
    io->abort_stream();
    io->hide_overlay();
    io->set_tray(clipboard::TrayState::Idle);
    app->emit(kRecordingErrorEvent, recording_error_payload(recording.error()));
    logging::debug(kActionsLog, "TranscribeAction::start completed in {}", since(started));
    return;
  }
  logging::debug(kActionsLog, "Recording request accepted in {}; waiting for first microphone samples",
                 since(requested));

  // Only the ready channel is moved out of the result; the generation is a plain number and is
  // read again below for the live session.
  io->start_readiness(
      ReadinessInputs{std::move(recording->ready), recording->generation, app, audio, plan.overlay_state});
  io->register_cancel_shortcut();

  // The settings are read afresh after the microphone has opened, so the provider chosen here can
  // differ from the one the overlay plan was based on. The pointer refers into this local copy,
  // which outlives the block, and the request takes copies of its fields.
  const auto later = settings::load_settings(*app);
  if (const auto* provider = live_provider(later)) {
    live_transcription::LiveStartRequest request;
    request.provider_type = std::string(settings::to_string(provider->provider_type));
    request.api_key = provider->api_key;
    request.endpoint = provider->endpoint;
    request.model = provider->model;
    request.selected_language = later.selected_language;
    // The value from the beginning of the start is passed, not the current one, so a cancel that
    // slipped in after the check above still makes the session stale.
    request.cancel_generation = cancel_at_start;
    request.recording_generation = recording->generation;
    io->spawn_live_session(std::move(request));
  }
  // Last: the tray's update can wait on locks that a loaded machine holds for a while.
  io->set_tray(clipboard::TrayState::Recording);
  io->initiate_model_load();
  logging::debug(kActionsLog, "TranscribeAction::start completed in {}", since(started));
}

// The steps run from urgent to slow: stale waits and the cancel shortcut first, then what the user
// sees and hears, and last the hand-over to the transcription task. This method does not end the
// recording itself; the audio manager travels with the inputs.
void TranscribeAction::stop(const platform::AppHandle& app, const std::string& binding_id,
                            const std::string& /*shortcut*/) {
  auto io = ports(app);
  auto audio = io->audio();
  // First of all: a readiness wait that has not seen samples yet must not act any more.
  if (audio) audio->advance_recording_generation();
  io->unregister_cancel_shortcut();
  const auto started = Clock::now();
  logging::debug(kActionsLog, "TranscribeAction::stop called for binding: {}", binding_id);

  io->set_tray(clipboard::TrayState::Transcribing);
  const auto settings = settings::load_settings(*app);
  const bool streaming_overlay = stop_keeps_streaming_overlay(settings, io->live_preview_streaming());
  if (streaming_overlay)
    emit_stream_phase(*app, false);
  else if (settings.overlay_style != OverlayStyle::None)
    io->show_overlay_state("transcribing");

  // The mute comes off before the stop sound, which would otherwise play into a muted output.
  if (audio) audio->remove_mute();

  const auto sound = settings::load_settings(*app);
  if (sound.audio_feedback) {
    if (auto path = feedback_sound_path(*app, sound.sound_theme, true))
      io->play_sound_detached(std::move(*path));
  }

  TranscriptionInputs inputs;
  inputs.app = app;
  inputs.binding_id = binding_id;
  inputs.post_process = post_process_;
  // The cancel generation at this moment travels with the task, so that a later cancel can be
  // recognised by a differing value.
  inputs.stop_value = audio ? audio->cancel_generation() : 0;
  inputs.streaming_overlay = streaming_overlay;
  inputs.live_session = io->take_live_session();
  // No more chunks for the session once it is the task's to finalize.
  if (inputs.live_session && audio) audio->set_live_audio_sink(nullptr);
  // Moved last, because the lines above still read the manager through this pointer.
  inputs.audio = std::move(audio);
  io->spawn_transcription_task(std::move(inputs));
  logging::debug(kActionsLog, "TranscribeAction::stop completed in {}", since(started));
}

}  // namespace murvelle::actions
