#pragma once
// The transcription manager: owner of the one loaded speech engine, its loading and
// unloading, the idle unload and the batch transcription of finished recordings.
//
// A TranscriptionManager is a handle: copies share one state. When the last handle is
// dropped (or shutdown() is called) the idle watcher, the background loader and the
// live-preview worker are joined; those threads hold the state but no counting handle,
// so they never keep it alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "managers/transcription/cloud_attempt.hpp"
#include "managers/transcription/language.hpp"
#include "managers/transcription/live_preview_stream.hpp"
#include "managers/transcription/model_directory.hpp"
#include "managers/transcription/model_state_event.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "platform/shell.hpp"
#include "settings/app_settings.hpp"
#include "utils/result.hpp"

namespace murvelle::transcription {

inline constexpr std::string_view kLogTarget = "murvelle_lib::managers::transcription";

// Declared only: the engine families' headers (ONNX Runtime's among them) stay out of the
// many files that only dictate through the manager; engine_runs.hpp and loaded_engine.hpp
// have them.
class EngineBackend;
struct LoadedEngine;

struct ManagerOptions {
  // Empty: the engine families of this build, speech-library models through `library`.
  std::shared_ptr<EngineBackend> backend;
  LibraryPtr library;
  // How often the idle watcher looks at the idle time.
  std::chrono::milliseconds idle_tick{10'000};
  // Wall-clock milliseconds since the Unix epoch. Empty: the system clock.
  std::function<uint64_t()> wall_clock_ms;
  // The audio manager's recording flag. Empty while there is no audio manager.
  std::function<bool()> recording_in_progress;
  // Applies the accelerator settings before each load. Empty: the ONNX Runtime choice is
  // taken from the settings' `ort_accelerator`.
  std::function<void()> apply_accelerator_settings;
  // The live preview's hand-off point. Empty: the shell's managed slot (the recorder's),
  // else one of the manager's own.
  std::shared_ptr<StreamSlot> stream_slot;
  // How long finish_stream() waits for the preview's final text.
  std::chrono::milliseconds finish_stream_limit = kFinishStreamLimit;
  // One cloud provider request. Empty: api_transcription::transcribe.
  CloudTranscribeFn cloud_transcribe;
};

// The loading reservation: a flag with the condition variable its waiters sleep on.
struct LoadingState {
  std::mutex mutex;
  bool is_loading = false;
  std::condition_variable condvar;
};

// Clears the reservation and wakes every waiter when dropped.
class LoadingGuard {
 public:
  explicit LoadingGuard(std::shared_ptr<LoadingState> state) : state_(std::move(state)) {}
  LoadingGuard(LoadingGuard&& other) noexcept = default;
  LoadingGuard& operator=(LoadingGuard&&) = delete;
  LoadingGuard(const LoadingGuard&) = delete;
  ~LoadingGuard();

 private:
  std::shared_ptr<LoadingState> state_;
};

// The engine slot, locked. Empty while no engine is loaded or while it is checked out.
struct EngineSlotLock {
  std::unique_lock<std::mutex> lock;
  std::optional<LoadedEngine>& engine;
};

// The text of a caught exception: its message, a thrown text, or "unknown panic".
std::string panic_payload_to_string(std::exception_ptr payload);

class TranscriptionManager {
 public:
  // Builds the manager and starts the idle watcher.
  static TranscriptionManager create(platform::AppHandle app, std::shared_ptr<ModelDirectory> models,
                                     ManagerOptions options = {});

  // Loads `model_id` into the slot on the calling thread, announcing each step.
  Result<void> load_model(const std::string& model_id, std::optional<uint32_t> device_index = std::nullopt);
  void unload_model();
  // Logs the speech library's accelerator preference and sets the ONNX Runtime choice from
  // the settings; runs at start-up and at the start of every model load.
  void apply_accelerator_settings();
  // Starts a background load of the selected model unless the cloud is the source, a load
  // is running, or a model is loaded and no reload is pending. Returns at once.
  void initiate_model_load();
  // Reserves a load for the caller (the model switch); nothing when one is reserved.
  std::optional<LoadingGuard> try_reserve_load();

  // Turns a finished 16 kHz mono recording into cleaned text.
  Result<std::string> transcribe(std::vector<float> samples);
  // Unloads when the unload timeout is `immediately`; `reason` names what just ended.
  void maybe_unload_immediately(std::string_view reason);

  bool is_model_loaded() const;
  std::optional<std::string> get_current_model() const;
  EngineSlotLock lock_engine() const;
  // Puts a checked-out engine back when `model_id` is still current, else drops it.
  void return_engine(LoadedEngine engine, const std::string& model_id);

  uint64_t last_activity() const;
  void touch_activity();
  // Set by the accelerator and GPU-device settings commands.
  void set_needs_reload(bool value);
  bool needs_reload() const;

  // The live preview (live_preview_stream.hpp). start_stream runs before the microphone
  // opens; finish_stream gives the cleaned final text, none to fall back to batch, or
  // the time-out; abort_stream drops the preview.
  void start_stream();
  Result<std::optional<std::string>> finish_stream();
  void abort_stream();
  std::optional<StreamSender> take_stream();
  // The recorder's block sink over stream_slot().
  audio_toolkit::AudioSink stream_audio_sink() const;
  // Blocks while a model load is reserved.
  void wait_for_load() const;

  // Live-preview bookkeeping.
  StreamSlot& stream_slot() const;
  std::atomic<bool>& stream_live() const;
  std::atomic<uint64_t>& next_stream_worker_id() const;
  std::atomic<uint64_t>& active_stream_worker() const;
  std::atomic<uint64_t>& engine_holder() const;

  // Stops and joins the idle watcher and the background loader; later loads are refused.
  // Runs by itself when the last handle is dropped.
  void shutdown();

  struct State;

 private:
  struct Owner;
  TranscriptionManager(std::shared_ptr<State> state, std::shared_ptr<Owner> owner)
      : state_(std::move(state)), owner_(std::move(owner)) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;  // counts the outside handles
};

}  // namespace murvelle::transcription
