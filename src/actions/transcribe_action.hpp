#pragma once
// The dictation binding's action: its press begins a recording (model and detector loads
// kicked off, tray and overlay switched, microphone opened, readiness awaited elsewhere),
// its second press or release ends it and hands the rest to the transcription task.
// Both run on the coordinator thread and never wait for audio, a model or the network.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/recording_readiness.hpp"
#include "transcription_coordinator/shortcut_action.hpp"
#include "actions/transcription_task.hpp"
#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "live_transcription/live_session.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "platform/shell.hpp"
#include "settings/app_settings.hpp"

namespace murvelle::actions {

inline constexpr const char* kRecordingErrorEvent = "recording-error";

// What the recording start and stop reach of the rest of the program. The program's form
// (app_dictation_ports) goes to the application's managers; tests give their own.
class DictationPorts {
 public:
  virtual ~DictationPorts() = default;

  virtual std::shared_ptr<managers::audio::AudioRecordingManager> audio() = 0;

  // Transcription manager.
  virtual void initiate_model_load() = 0;
  virtual void start_stream() = 0;
  virtual void abort_stream() = 0;
  virtual bool live_preview_streaming() = 0;
  // Whether the catalogue's model streams; none for an id it does not know.
  virtual std::optional<bool> model_supports_streaming(const std::string& model_id) = 0;

  // Tray and overlay.
  virtual void set_tray(clipboard::TrayState state) = 0;
  virtual void show_overlay_state(const std::string& state) = 0;
  virtual void hide_overlay() = 0;

  // The cancel key, claimed while a recording runs.
  virtual void register_cancel_shortcut() = 0;
  virtual void unregister_cancel_shortcut() = 0;

  // Threads of the recording: detector pre-load and readiness wait.
  virtual void start_vad_preload() = 0;
  virtual void start_readiness(ReadinessInputs inputs) = 0;

  // Live cloud session and its slot.
  virtual void spawn_live_session(live_transcription::LiveStartRequest request) = 0;
  virtual std::unique_ptr<live_transcription::ActiveLiveSession> take_live_session() = 0;

  virtual void play_sound_detached(std::filesystem::path path) = 0;
  // The transcription manager and history of the inputs are filled in by the program's form.
  virtual void spawn_transcription_task(TranscriptionInputs inputs) = 0;
};

std::shared_ptr<DictationPorts> app_dictation_ports(const platform::AppHandle& app);

// --- The decisions, apart from their effects --------------------------------------------

bool is_live_provider(settings::LlmProviderType type);
// The first enabled provider configuration, when the source is the cloud and it is a live
// provider; otherwise none (disabled entries are skipped, only the first enabled one counts).
const settings::LlmConfig* live_provider(const settings::AppSettings& settings);

struct StartPlan {
  audio_toolkit::VadMode vad_mode = audio_toolkit::VadMode::Off;
  bool live_preview = false;
  bool streaming_overlay = false;
  // None when the overlay style is none.
  std::optional<std::string> overlay_state;
};
// `model_streams`: the selected model's streaming flag, none when the catalogue lacks it.
StartPlan plan_recording_start(const settings::AppSettings& settings, std::optional<bool> model_streams);

// "microphone_permission_denied", "no_input_device" or "unknown".
std::string classify_start_error(std::string_view error);
// {"error_type": ..., "detail": error}, in that order.
platform::Json recording_error_payload(const std::string& error);

// Whether the stop leaves the live overlay streaming (and announces the stream phase).
bool stop_keeps_streaming_overlay(const settings::AppSettings& settings, bool live_preview_streaming);

class TranscribeAction final : public ShortcutAction {
 public:
  using PortsFactory = std::function<std::shared_ptr<DictationPorts>(const platform::AppHandle&)>;

  // Without a factory the program's ports are used.
  explicit TranscribeAction(bool post_process, PortsFactory ports = {});

  void start(const platform::AppHandle& app, const std::string& binding_id,
             const std::string& shortcut) override;
  void stop(const platform::AppHandle& app, const std::string& binding_id,
            const std::string& shortcut) override;

  bool post_process() const { return post_process_; }

 private:
  std::shared_ptr<DictationPorts> ports(const platform::AppHandle& app) const;

  const bool post_process_;
  const PortsFactory ports_;
};

}  // namespace murvelle::actions
