#pragma once
// The microphone side of the program: when the stream is open and on which device, the
// recorder and its voice-activity detector, and the dictation flow's recording requests.
// One per process, registered as the shell's managed state.
//
// Locks, always in this order: state -> is_open -> mute -> recorder. The mode and the device
// cache are only ever taken alone or innermost. Counters and flags are atomics.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "managers/audio/live_preview.hpp"
#include "platform/audio_devices.hpp"
#include "platform/shell.hpp"
#include "settings/app_settings.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::audio {

inline constexpr std::string_view kLogTarget = "murvelle_lib::managers::audio";
inline constexpr const char* kVadModelResource = "resources/models/silero_vad_v4.onnx";
inline constexpr const char* kSettingsChangedEvent = "settings-changed";

enum class MicrophoneMode { AlwaysOn, OnDemand };

struct RecordingState {
  enum class Kind { Idle, Recording, Stopping };
  Kind kind = Kind::Idle;
  std::string binding_id;  // Recording only

  static RecordingState idle() { return {}; }
  static RecordingState recording(std::string binding) { return {Kind::Recording, std::move(binding)}; }
  static RecordingState stopping() { return {Kind::Stopping, {}}; }
  bool operator==(const RecordingState&) const = default;
};

// Whether this program holds the default output muted, and the mute it found before.
struct MuteState {
  bool applied = false;
  std::optional<bool> prev_muted;  // absent: the reading failed
};

struct DeviceResolution {
  platform::DeviceHandle device;            // null: the system's default input
  std::optional<std::string> missing_name;  // the configured microphone was not present
};

// An accepted recording start: the recorder's readiness channel and the recording's
// generation, which the flow compares before it mutes.
struct RecordingStart {
  audio_toolkit::Receiver<audio_toolkit::Ready> ready;
  uint64_t generation = 0;
};

struct ManagerOptions {
  // How long an on-demand stream stays open after a dictation with lazy_stream_close.
  std::chrono::milliseconds idle_close_delay = std::chrono::seconds(30);
  // Always-on mode: open the stream in create() and fail with its error. Start-up turns this
  // off to keep a manager (and the dictation) when the microphone is missing at launch.
  bool open_at_construction = true;
};

// Mutes (or unmutes) the system's default output; failures are ignored.
void set_system_mute(platform::AudioDevices& devices, bool muted);
// "30s", "1.5ms", "250µs", "12ns": the unit chosen by magnitude.
std::string format_duration(std::chrono::nanoseconds duration);

class AudioRecordingManager {
 public:
  // Needs the device layer (platform::AudioDevices) in the shell's managed state. In
  // always-on mode the stream is opened at once, and its failure fails the construction
  // (unless options.open_at_construction is off).
  static Result<std::shared_ptr<AudioRecordingManager>> create(
      const platform::AppHandle& app, std::shared_ptr<LivePreviewSlot> live_preview_slot,
      ManagerOptions options = {});
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // --- Stream ---------------------------------------------------------------------------
  // Opens the stream unless a healthy one is open; a dead one is rebuilt.
  Result<void> start_microphone_stream();
  void stop_microphone_stream();
  // Closes an idle on-demand stream after the idle delay, unless something voids it first.
  void schedule_idle_close();
  DeviceResolution resolve_input_device(const settings::AppSettings& settings);
  void invalidate_device_cache();
  // Creates the recorder and its detector once; later calls return at once.
  Result<void> ensure_vad();
  // Loads the voice-activity model on a thread of the manager's own (joined when it ends),
  // for the first ensure_vad to take, so that the first dictation does not wait for the load.
  // Later calls do nothing.
  void preload_vad_in_background();
  // Waits for a model load under way (the pre-load or an ensure_vad) and lets none start
  // after it. The program ends with the manager still alive, and a load cannot be
  // interrupted: left running, it would be inside ONNX Runtime while the runtime's statics
  // are destroyed at exit.
  void finish_vad_loading();

  // --- Recording ------------------------------------------------------------------------
  Result<RecordingStart> try_start_recording(const std::string& binding_id,
                                             audio_toolkit::VadMode vad_mode);
  // The recording's samples (padded to 1.25 s when shorter than a second); none when the
  // binding is not the recording's or a cancellation came after `cancel_generation` was read.
  std::optional<std::vector<float>> stop_recording(const std::string& binding_id,
                                                   uint64_t cancel_generation);
  void cancel_recording();
  void apply_mute();
  void remove_mute();
  // The flow's step once the recording is ready (after the start sound): mutes when the
  // setting mute_while_recording is on and the recording of `generation` is still current.
  // True when it asked for the mute.
  bool apply_mute_if_wanted(uint64_t generation);
  void set_live_audio_sink(audio_toolkit::AudioSink sink);

  // --- Settings changes (run off the event-loop thread) ---------------------------------
  Result<void> update_mode(MicrophoneMode mode);
  Result<void> update_selected_device();
  Result<void> update_selected_channel(std::optional<uint16_t> channel);

  // --- Observations ---------------------------------------------------------------------
  // True from an accepted start until the manager is idle again; read without a lock.
  const std::atomic<bool>& recording_active() const { return recording_active_; }
  bool is_recording() const { return recording_active_.load(); }
  uint64_t recording_generation() const { return recording_generation_.load(); }
  // The flow raises it when it begins a stop.
  void advance_recording_generation() { ++recording_generation_; }
  uint64_t cancel_generation() const { return cancel_generation_.load(); }
  // Raised by a cancellation of the operation that began with the latest recording start;
  // each start makes a fresh flag, so an older dictation's flag stays as it was.
  std::shared_ptr<const std::atomic<bool>> operation_cancelled() const;
  uint64_t idle_close_generation() const { return idle_close_generation_.load(); }
  MicrophoneMode mode() const;
  RecordingState state() const;
  bool stream_open() const;
  // The device the open stream captures from; null when closed.
  platform::DeviceHandle stream_device() const;

 private:
  AudioRecordingManager(const platform::AppHandle& app, std::shared_ptr<platform::AudioDevices> devices,
                        std::shared_ptr<LivePreviewSlot> slot, ManagerOptions options,
                        MicrophoneMode mode);
  // Settings through the application; defaults once the application is gone.
  settings::AppSettings load_settings() const;
  // is_open lock held.
  void tear_down_stream();
  void restore_mute_silently();
  // is_open and mute locks held.
  void apply_mute_locked();
  // After a recording or a cancellation: close, schedule the close, or keep the stream.
  void after_recording();
  void idle_close_loop();

  std::weak_ptr<platform::Shell> app_;
  std::shared_ptr<platform::AudioDevices> devices_;
  std::shared_ptr<LivePreviewSlot> live_preview_slot_;
  const ManagerOptions options_;

  mutable std::mutex state_mutex_;
  RecordingState state_;
  mutable std::mutex mode_mutex_;
  MicrophoneMode mode_;
  mutable std::mutex is_open_mutex_;
  bool is_open_ = false;
  std::mutex mute_mutex_;
  MuteState mute_;
  mutable std::mutex recorder_mutex_;
  std::unique_ptr<audio_toolkit::AudioRecorder> recorder_;
  bool vad_closed_ = false;  // under recorder_mutex_: finish_vad_loading ran
  std::atomic<bool> capture_active_{false};
  // A microphone change that came during a recording; applied once capture has ended.
  std::atomic<bool> device_change_pending_{false};

  std::atomic<uint64_t> idle_close_generation_{0};
  std::atomic<uint64_t> cancel_generation_{0};
  std::atomic<uint64_t> recording_generation_{0};
  mutable std::mutex operation_mutex_;
  std::shared_ptr<std::atomic<bool>> operation_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> recording_active_{false};

  std::mutex device_cache_mutex_;
  std::optional<std::pair<std::string, platform::DeviceHandle>> device_cache_;

  // The idle close: one owned thread waiting for the latest scheduled close.
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, uint64_t>> idle_pending_;
  bool idle_quit_ = false;
  std::thread idle_thread_;
  // The model loaded ahead: ensure_vad waits for a load under way and takes its result.
  std::mutex preload_mutex_;
  std::condition_variable preload_cv_;
  bool preload_started_ = false;
  bool preload_running_ = false;
  std::optional<Result<std::unique_ptr<audio_toolkit::SileroVad>>> preloaded_;
  std::thread preload_thread_;
  std::mutex preload_join_mutex_;  // a second finish_vad_loading waits for the first one's join
};

}  // namespace murvelle::managers::audio
