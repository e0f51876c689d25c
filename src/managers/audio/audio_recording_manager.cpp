/*
 * Runs the microphone for dictation: it opens and closes the input stream, moves one recording at
 * a time from idle through recording and stopping back to idle, and hands the captured samples to
 * the caller. try_start_recording opens the stream when needed; stop_recording and
 * cancel_recording end the capture and then let after_recording close the stream, schedule a late
 * close or move it to a new device. Counters mark cancelled stops, outdated mutes and stale idle
 * closes, so late work can tell that it no longer applies. Where locks nest, the order is state,
 * stream-open, then recorder or mute.
 */
#include "managers/audio/audio_recording_manager.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "audio_toolkit/audio/vad.hpp"
#include "lib/logging.hpp"
#include "managers/audio/device_list.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/audio/resources.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::managers::audio {

using audio_toolkit::AudioRecorder;
using Clock = std::chrono::steady_clock;

namespace {
constexpr float kVadThreshold = 0.3f;
constexpr uint64_t kPrefillFrames = 15;
constexpr uint64_t kHangoverFrames = 15;
constexpr uint64_t kOnsetFrames = 2;
constexpr size_t kOneSecond = 16000;
constexpr size_t kPaddedLength = 20000;
// Bounds how long a cancelled stop goes on sleeping in the extra recording buffer.
constexpr auto kBufferSlice = std::chrono::milliseconds(25);

const char* kTarget = kLogTarget.data();

std::string optional_bool(std::optional<bool> value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string since(Clock::time_point from) {
  return format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from));
}

// An unreadable mute state is nullopt, kept apart from "not muted" for the log; on restoring, both
// lead to an unmute.
std::optional<bool> read_system_mute(platform::AudioDevices& devices) {
  auto muted = devices.default_output_muted();
  if (!muted) return std::nullopt;
  return *muted;
}
}  // namespace

void set_system_mute(platform::AudioDevices& devices, bool muted) {
  (void)devices.set_default_output_mute(muted);
}

// Picks the largest unit that fits and drops trailing zeros: 1'500'000 ns gives "1.5ms". Negative
// durations count as zero and give "0ns".
std::string format_duration(std::chrono::nanoseconds duration) {
  const int64_t ns = std::max<int64_t>(0, duration.count());
  struct Unit {
    int64_t size;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    if (const int64_t rest = ns % unit.size) {
      // The rest is padded with zeros to the unit's full width, or its leading zeros would be
      // lost: 2'000'050'000 ns leaves 50'000, padded to "000050000" and trimmed to "2.00005s".
      std::string frac = fmt::format("{:0{}}", rest, unit.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

Result<std::shared_ptr<AudioRecordingManager>> AudioRecordingManager::create(
    const platform::AppHandle& app, std::shared_ptr<LivePreviewSlot> live_preview_slot,
    ManagerOptions options) {
  if (!app) return fail("no application handle");
  auto devices = app->try_state<platform::AudioDevices>();
  if (!devices) return fail("no audio device layer is available");
  const auto settings = settings::load_settings(*app);
  const auto mode = settings.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  std::shared_ptr<AudioRecordingManager> manager(new AudioRecordingManager(
      app, std::move(devices), std::move(live_preview_slot), options, mode));
  // In always-on mode a stream that cannot be opened fails the whole creation, and the manager is
  // destroyed again.
  if (mode == MicrophoneMode::AlwaysOn && options.open_at_construction) {
    if (auto opened = manager->start_microphone_stream(); !opened) return fail(opened.error());
  }
  return manager;
}

// A missing preview slot is replaced by an empty one of the manager's own, so the frame sink made
// in ensure_vad has a slot to work with.
AudioRecordingManager::AudioRecordingManager(const platform::AppHandle& app,
                                             std::shared_ptr<platform::AudioDevices> devices,
                                             std::shared_ptr<LivePreviewSlot> slot,
                                             ManagerOptions options, MicrophoneMode mode)
    : app_(app),
      devices_(std::move(devices)),
      live_preview_slot_(slot ? std::move(slot) : std::make_shared<LivePreviewSlot>()),
      options_(options),
      mode_(mode) {}

// The threads go first, because both use members of this object: the idle closer may be inside
// stop_microphone_stream and the pre-load thread calls the device layer. Only then are the mute
// lifted and the recorder released.
AudioRecordingManager::~AudioRecordingManager() {
  {
    std::lock_guard lock(idle_mutex_);
    // Set under the mutex, so the idle thread cannot miss it between testing its condition and
    // going to sleep.
    idle_quit_ = true;
  }
  idle_cv_.notify_all();
  if (idle_thread_.joinable()) idle_thread_.join();
  finish_vad_loading();
  // Never leave the user's output muted behind.
  restore_mute_silently();
  std::lock_guard lock(recorder_mutex_);
  recorder_.reset();
}

// Once the application is gone, default settings are returned instead of an error.
settings::AppSettings AudioRecordingManager::load_settings() const {
  if (auto app = app_.lock()) return settings::load_settings(*app);
  return {};
}

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

RecordingState AudioRecordingManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool AudioRecordingManager::stream_open() const {
  std::lock_guard lock(is_open_mutex_);
  return is_open_;
}

platform::DeviceHandle AudioRecordingManager::stream_device() const {
  std::lock_guard open_lock(is_open_mutex_);
  if (!is_open_) return nullptr;
  std::lock_guard lock(recorder_mutex_);
  return recorder_ ? recorder_->device() : nullptr;
}

// --- Stream ---------------------------------------------------------------------------------

void AudioRecordingManager::tear_down_stream() {
  // The caller holds is_open_mutex_, as is_open_ is written here without locking. A capture in
  // progress is lost. Dropping the device cache makes the next open list the devices again rather
  // than reuse a handle that may have gone stale.
  restore_mute_silently();
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) recorder_->close();
  }
  capture_active_.store(false);
  is_open_ = false;
  invalidate_device_cache();
}

// Safe to call on an open stream: a healthy one is kept, a dead one or one on the wrong device is
// torn down and opened again. is_open_ becomes true only after the recorder has opened, so a
// failure on the way leaves the stream marked closed and a later call starts afresh.
Result<void> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (is_open_) {
    bool failed = false;
    bool revived = true;
    {
      std::lock_guard lock(recorder_mutex_);
      failed = recorder_ && recorder_->stream_failed();
      // A worker that ended on its own is rebuilt on the same device; a healthy one is kept.
      if (!failed && recorder_) revived = recorder_->open(recorder_->device()).has_value();
    }
    // A pending device change waits while a capture runs, since reopening would discard its
    // samples. A failed stream is reopened regardless.
    const bool device_change = device_change_pending_.load() && !capture_active_.load();
    if (!failed && revived && !device_change) {
      logging::trace(kTarget, "Microphone stream already active");
      return {};
    }
    if (device_change) {
      logging::debug(kTarget, "Reopening the microphone stream on the newly selected device");
    } else {
      logging::warn(kTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    }
    tear_down_stream();
  }
  // The settings are loaded afresh below, so a change that was pending up to here is covered by
  // this open.
  device_change_pending_.store(false);

  const auto started = Clock::now();
  restore_mute_silently();
  const auto settings = load_settings();
  auto resolution = resolve_input_device(settings);
  const auto device_resolve = since(started);

  const auto vad_started = Clock::now();
  if (auto ready = ensure_vad(); !ready) return fail(ready.error());
  const auto vad_ensure = since(vad_started);

  {
    std::lock_guard lock(recorder_mutex_);
    const auto open_started = Clock::now();
    if (recorder_) {
      auto opened = recorder_->open(resolution.device);
      if (!opened) {
        logging::warn(kTarget, "Recorder open failed ({}); re-resolving device and retrying once",
                      opened.error().message);
        // The first attempt may have used a cached handle of a device that was unplugged or
        // replaced. Emptying the cache forces a new listing, and the second resolution replaces
        // the first, so a device found missing only now is also handled below.
        invalidate_device_cache();
        resolution = resolve_input_device(settings);
        opened = recorder_->open(resolution.device);
        if (!opened) return fail(opened.error().message);
      }
    }
    logging::debug(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
                   device_resolve, vad_ensure, since(open_started));
  }
  is_open_ = true;

  if (resolution.missing_name) {
    if (auto app = app_.lock()) {
      // The stream runs on the default device either way; the reset is announced only when
      // it was saved (a failed save is logged by the saver and kept as the storage problem).
      bool reset = false;
      // The stored choice is compared again inside the update, because another microphone may have
      // been picked while the stream was opening; that newer choice must not be reset.
      auto saved = settings::update_settings(*app, [&](settings::AppSettings& s) {
        reset = s.selected_microphone == resolution.missing_name;
        if (reset) s.selected_microphone.reset();
      });
      if (saved && reset)
        app->emit(kSettingsChangedEvent,
                  platform::Json{{"setting", "selected_microphone"}, {"value", "Default"}});
    }
  }
  logging::info(kTarget, "Microphone stream initialized in {}", since(started));
  return {};
}

// Does nothing on a closed stream. A capture still running is stopped before the recorder is
// closed, and its samples are dropped.
void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard open_lock(is_open_mutex_);
  if (!is_open_) return;
  restore_mute_silently();
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      if (capture_active_.load()) {
        (void)recorder_->stop();
        capture_active_.store(false);
      }
      recorder_->close();
    }
  }
  is_open_ = false;
  // The next open resolves the device afresh anyway.
  device_change_pending_.store(false);
  logging::debug(kTarget, "Microphone stream stopped");
}

// Replaces any close still waiting, so the delay counts from the latest call. The thread is
// started on first use and then serves later closes too. Starting a recording does not remove the
// pending entry; it only advances the generation, which makes the entry stale.
void AudioRecordingManager::schedule_idle_close() {
  const uint64_t generation = ++idle_close_generation_;
  {
    std::lock_guard lock(idle_mutex_);
    idle_pending_.emplace(Clock::now() + options_.idle_close_delay, generation);
    if (!idle_thread_.joinable()) {
      try {
        idle_thread_ = std::thread([this] { idle_close_loop(); });
      } catch (const std::system_error& e) {
        logging::error(kTarget, "Failed to start the idle-close thread: {}", e.what());
        // Without a thread nothing would ever take the entry; the stream simply stays open.
        idle_pending_.reset();
      }
    }
  }
  idle_cv_.notify_all();
}

void AudioRecordingManager::idle_close_loop() {
  std::unique_lock lock(idle_mutex_);
  for (;;) {
    idle_cv_.wait(lock, [&] { return idle_quit_ || idle_pending_; });
    if (idle_quit_) return;
    const auto deadline = idle_pending_->first;
    const auto generation = idle_pending_->second;
    // Wakes early only on quit or a replaced entry. If a close waits as generation 4, a new
    // recording moves the counter to 5 and its end schedules 6, so the loop drops 4 and waits for
    // the deadline of 6. If that recording is still running at the deadline of 4, the generation
    // test below leaves the stream open.
    if (idle_cv_.wait_until(lock, deadline, [&] {
          return idle_quit_ || !idle_pending_ || idle_pending_->second != generation;
        })) {
      continue;  // quit, or a newer close replaced this one
    }
    idle_pending_.reset();
    // Released before the state lock is taken, so that schedule_idle_close and the destructor need
    // not wait for the stream to close.
    lock.unlock();
    // An exception that left the thread function would end the whole program.
    try {
      // Held until the stream is closed, so no recording can start between the check and the
      // close.
      std::lock_guard state_lock(state_mutex_);
      if (idle_close_generation_.load() == generation && state_.kind == RecordingState::Kind::Idle) {
        logging::info(kTarget, "Closing idle microphone stream after {}",
                      format_duration(options_.idle_close_delay));
        stop_microphone_stream();
      }
    } catch (const std::exception& e) {
      logging::error(kTarget, "Idle close failed: {}", e.what());
    } catch (...) {
      logging::error(kTarget, "Idle close failed");
    }
    lock.lock();
  }
}

// A null device stands for the system default. missing_name is set only when a working listing
// lacks the chosen microphone, which lets start_microphone_stream reset the setting.
DeviceResolution AudioRecordingManager::resolve_input_device(const settings::AppSettings& settings) {
  // No lid sensor is consulted on this platform: the lid counts as open, as on Windows.
  if (settings.clamshell_microphone) {
    const auto started = Clock::now();
    const bool lid_closed = false;
    logging::debug(kTarget, "device resolve: clamshell_check={} (clamshell={})", since(started),
                   lid_closed);
  }
  if (!settings.selected_microphone) {
    logging::debug(kTarget, "device resolve: no mic configured -> system default");
    return {};
  }
  const std::string& wanted = *settings.selected_microphone;
  {
    std::lock_guard lock(device_cache_mutex_);
    // The cache is keyed by name, so a newly selected microphone misses it without an explicit
    // reset.
    if (device_cache_ && device_cache_->first == wanted) {
      logging::debug(kTarget, "device resolve: cache hit for '{}'", wanted);
      return {device_cache_->second, std::nullopt};
    }
  }
  const auto started = Clock::now();
  platform::DeviceHandle found;
  bool listed = false;
  try {
    auto entries = list_input_devices(*devices_);
    if (!entries) {
      logging::debug(kTarget, "Failed to list devices, using default: {}", entries.error());
    } else {
      listed = true;
      if (const auto* entry = find_by_name(*entries, wanted)) found = entry->device;
    }
  } catch (const std::exception& e) {
    logging::debug(kTarget, "Failed to list devices, using default: {}", e.what());
  }
  logging::debug(kTarget, "device resolve: enumerate={} (found={})", since(started), found != nullptr);
  if (found) {
    std::lock_guard lock(device_cache_mutex_);
    // Only a device that was found is cached; a missing one is looked for again at the next open.
    device_cache_.emplace(wanted, found);
    return {found, std::nullopt};
  }
  // Only a listing that worked can tell that the device is gone; a failed one keeps the choice.
  return {nullptr, listed ? std::optional<std::string>(wanted) : std::nullopt};
}

void AudioRecordingManager::invalidate_device_cache() {
  std::lock_guard lock(device_cache_mutex_);
  device_cache_.reset();
}

// Builds the recorder with its voice detection once; later calls return at once. recorder_mutex_
// is held through the model load, so concurrent callers wait instead of building a second one.
Result<void> AudioRecordingManager::ensure_vad() {
  std::lock_guard lock(recorder_mutex_);
  if (recorder_) return {};
  auto app = app_.lock();
  if (!app || vad_closed_) return fail("the application is shutting down");
  auto model = resolve_resource(*app, kVadModelResource);
  if (!model) return fail(model.error());
  const auto settings = settings::load_settings(*app);
  auto silero = [&] {
    std::unique_lock wait(preload_mutex_);
    // Passes straight through when no pre-load was started. Otherwise waiting for the running one
    // is better than loading the same model twice.
    preload_cv_.wait(wait, [this] { return !preload_running_; });
    if (preloaded_) {
      auto taken = std::move(*preloaded_);
      preloaded_.reset();
      if (taken) return taken;  // a failed load ahead is tried again here
    }
    wait.unlock();
    return audio_toolkit::SileroVad::create(*model, 16000);
  }();
  if (!silero) return fail("Failed to create SileroVad: " + silero.error());
  (*silero)->set_threshold(kVadThreshold);
  auto smoothed = std::make_unique<audio_toolkit::SmoothedVad>(std::move(*silero), kPrefillFrames,
                                                                kHangoverFrames, kOnsetFrames);
  auto recorder = std::make_unique<AudioRecorder>(*devices_);
  recorder->with_vad(std::move(smoothed));
  if (settings.selected_channel) recorder->set_selected_channel(*settings.selected_channel);
  recorder->set_level_callback(mic_level_callback(app_));
  recorder->set_frame_sink(preview_audio_sink(live_preview_slot_));
  // Stored only when fully configured, so a failure above leaves it null and the next call tries
  // again.
  recorder_ = std::move(recorder);
  return {};
}

// Only a head start: failures to find or load the model are left to ensure_vad, which tries again
// and reports them to its caller.
void AudioRecordingManager::preload_vad_in_background() {
  auto app = app_.lock();
  if (!app) return;
  auto model = resolve_resource(*app, kVadModelResource);
  if (!model) return;
  {
    std::lock_guard recorder(recorder_mutex_);
    if (recorder_) return;  // already loaded
  }
  // Never nested in recorder_mutex_ here: ensure_vad takes the two the other way round.
  std::lock_guard guard(preload_mutex_);
  if (preload_started_) return;
  preload_started_ = true;
  // Set before the thread exists, so an ensure_vad that arrives now waits for this load.
  preload_running_ = true;
  try {
    // Only the model: the recorder and what it reads from the settings are made at first use.
    preload_thread_ = std::thread([this, model = *model] {
      // The device layer's one connection to the sound server is made here too, so that the
      // first on-demand press only opens its stream: connecting costs it several times more.
      (void)devices_->default_device(platform::AudioDirection::Input);
      auto loaded = audio_toolkit::SileroVad::create(model, 16000);
      if (!loaded) logging::debug(kTarget, "VAD pre-load failed: {}", loaded.error());
      {
        // The result and the end of the run are published under one lock, so a waiter that sees
        // the run ended also finds the result.
        std::lock_guard done(preload_mutex_);
        preloaded_.emplace(std::move(loaded));
        preload_running_ = false;
      }
      preload_cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    // Left set, this would make ensure_vad wait forever for a thread that was never started.
    preload_running_ = false;
    logging::error(kTarget, "Failed to start the VAD pre-load thread: {}", e.what());
  }
}

// Ends model loading for good: no new pre-load can start, a running one is joined, and an
// ensure_vad under way is waited for. A recorder already built stays usable, because ensure_vad
// tests for it before vad_closed_.
void AudioRecordingManager::finish_vad_loading() {
  {
    // Lets concurrent callers join one after the other; the second finds nothing left to join. The
    // join itself runs without preload_mutex_, which the worker needs to deliver its model.
    std::lock_guard join(preload_join_mutex_);
    {
      std::lock_guard guard(preload_mutex_);
      preload_started_ = true;  // from here on the thread handle is not written
    }
    if (preload_thread_.joinable()) preload_thread_.join();
  }
  // An ensure_vad loads while holding this lock (a dictation's readiness thread may be in one).
  std::lock_guard lock(recorder_mutex_);
  vad_closed_ = true;
}

// --- Recording ------------------------------------------------------------------------------

Result<RecordingStart> AudioRecordingManager::try_start_recording(const std::string& binding_id,
                                                                   audio_toolkit::VadMode vad_mode) {
  // Held through the whole start, so a stop or cancel sees either no recording or a complete one.
  std::lock_guard state_lock(state_mutex_);
  if (state_.kind != RecordingState::Kind::Idle) return fail("Already recording");
  // Makes a scheduled idle close stale before the stream is used.
  ++idle_close_generation_;
  if (auto opened = start_microphone_stream(); !opened) {
    logging::error(kTarget, "Failed to open microphone stream: {}", opened.error());
    return fail(opened.error());
  }
  std::lock_guard lock(recorder_mutex_);
  if (!recorder_) return fail("Recorder not available");
  auto ready = recorder_->start(vad_mode);
  if (!ready) return fail("Failed to start recorder: " + ready.error());
  // Handed to the caller, who passes it to apply_mute_if_wanted to show which recording the mute
  // belongs to.
  const uint64_t generation = ++recording_generation_;
  {
    std::lock_guard op(operation_mutex_);
    // Each recording gets a new flag. Holders of an earlier one keep it through their shared
    // pointer, so a cancelled operation stays cancelled when the next recording starts.
    operation_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  }
  capture_active_.store(true);
  state_ = RecordingState::recording(binding_id);
  recording_active_.store(true);
  logging::debug(kTarget, "Recording requested for binding {}", binding_id);
  return RecordingStart{std::move(*ready), generation};
}

// Callers clear capture_active_ first; while it is set, start_microphone_stream would ignore the
// pending device change and keep the old stream. With a lazy close the change stays pending until
// the next start finds the stream still open and moves it.
void AudioRecordingManager::after_recording() {
  if (mode() == MicrophoneMode::OnDemand) {
    if (load_settings().lazy_stream_close)
      schedule_idle_close();
    else
      stop_microphone_stream();
  } else if (device_change_pending_.load()) {
    // The microphone was changed during the recording: move the always-on stream now.
    if (auto reopened = start_microphone_stream(); !reopened)
      logging::error(kTarget, "Failed to open microphone stream: {}", reopened.error());
  }
}

// The caller passes the cancel generation it saw earlier; a different value now means a cancel has
// come in since. nullopt means no matching recording or a cancelled one, while an empty vector
// means that nothing was captured or the recorder failed.
std::optional<std::vector<float>> AudioRecordingManager::stop_recording(const std::string& binding_id,
                                                                       uint64_t cancel_generation) {
  ++recording_generation_;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.kind != RecordingState::Kind::Recording || state_.binding_id != binding_id)
      return std::nullopt;
    // The lock is released during the buffer so that a cancel can get through. The stopping state
    // meanwhile turns away new recordings and a second stop.
    state_ = RecordingState::stopping();
  }

  const uint64_t buffer_ms = load_settings().extra_recording_buffer_ms;
  if (buffer_ms > 0) {
    logging::debug(kTarget, "Extra recording buffer: sleeping {}ms before stopping", buffer_ms);
    const auto buffer = std::chrono::milliseconds(buffer_ms);
    const auto began = Clock::now();
    // Sleeps in slices to notice a cancel soon: a 60 ms buffer takes about 25, 25 and 10 ms. Time
    // is measured from the start, so oversleeping does not add up. A cancel only ends the wait;
    // the recorder must still be stopped below.
    for (;;) {
      const auto waited = Clock::now() - began;
      if (waited >= buffer) break;
      if (cancel_generation_.load() != cancel_generation) {
        logging::debug(kTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(buffer - waited, kBufferSlice));
    }
  }

  std::vector<float> samples;
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) {
      auto stopped = recorder_->stop();
      if (stopped)
        samples = std::move(*stopped);
      else
        logging::error(kTarget, "stop() failed: {}", stopped.error());
    } else {
      logging::error(kTarget, "Recorder not available");
    }
  }
  capture_active_.store(false);
  {
    std::lock_guard lock(state_mutex_);
    // Idle must be set before after_recording, since the idle closer leaves the stream alone in
    // any other state.
    state_ = RecordingState::idle();
    recording_active_.store(false);
  }
  after_recording();

  // Tested after the clean-up, because a cancel that met the stopping state left all of that work
  // to this call.
  if (cancel_generation_.load() != cancel_generation) {
    logging::debug(kTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  // Short captures are filled up with silence: 12'000 samples become 20'000, while 16'000 stay as
  // they are. An empty capture stays empty, so the caller can still recognise it.
  if (!samples.empty() && samples.size() < kOneSecond) samples.resize(kPaddedLength, 0.0f);
  return samples;
}

std::shared_ptr<const std::atomic<bool>> AudioRecordingManager::operation_cancelled() const {
  std::lock_guard lock(operation_mutex_);
  return operation_cancelled_;
}

// The flag and both generations change before the state is looked at, so a cancel also reaches
// whoever still holds the flag after the recording itself has ended.
void AudioRecordingManager::cancel_recording() {
  {
    std::lock_guard op(operation_mutex_);
    operation_cancelled_->store(true);
  }
  ++recording_generation_;
  ++cancel_generation_;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.kind == RecordingState::Kind::Idle) return;
    // The stop_recording under way sees the new cancel generation, discards the samples and does
    // the clean-up.
    if (state_.kind == RecordingState::Kind::Stopping) {
      logging::debug(kTarget, "Cancellation requested while recording is stopping");
      return;
    }
    state_ = RecordingState::idle();
    recording_active_.store(false);
  }
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_) (void)recorder_->stop();
  }
  capture_active_.store(false);
  after_recording();
}

void AudioRecordingManager::apply_mute() {
  std::lock_guard open_lock(is_open_mutex_);
  std::lock_guard lock(mute_mutex_);
  apply_mute_locked();
}

// The caller holds is_open_mutex_ and mute_mutex_. A repeated call must do nothing: it would read
// the mute set here as the user's own, and the output would stay muted afterwards. Without an open
// stream nothing is muted, as closing the stream is one of the points where the mute is lifted.
void AudioRecordingManager::apply_mute_locked() {
  if (mute_.applied || !is_open_) return;
  mute_.prev_muted = read_system_mute(*devices_);
  set_system_mute(*devices_, true);
  mute_.applied = true;
  logging::debug(kTarget, "Mute applied (prev_muted={})", optional_bool(mute_.prev_muted));
}

// True means the mute was wanted and came in time, not that this call changed anything: the output
// may have been muted already. The first test spares loading the settings and taking the locks for
// a recording that is over.
bool AudioRecordingManager::apply_mute_if_wanted(uint64_t generation) {
  if (recording_generation_.load() != generation || !load_settings().mute_while_recording) return false;
  // Checked again under the mute lock: a stop advances the generation before it takes this
  // lock to unmute, so a mute that gets here later would never be lifted.
  std::lock_guard open_lock(is_open_mutex_);
  std::lock_guard lock(mute_mutex_);
  if (recording_generation_.load() != generation) return false;
  apply_mute_locked();
  return true;
}

void AudioRecordingManager::remove_mute() {
  std::lock_guard lock(mute_mutex_);
  if (!mute_.applied) return;
  // Output that was muted before the recording stays muted; if the earlier state could not be
  // read, it is unmuted.
  if (mute_.prev_muted != true) set_system_mute(*devices_, false);
  mute_.applied = false;
  logging::debug(kTarget, "Mute removed (restored prev_muted={})", optional_bool(mute_.prev_muted));
}

// Does the same as remove_mute without the log line, for the paths that open, close or destroy the
// stream, where often no mute is in place.
void AudioRecordingManager::restore_mute_silently() {
  std::lock_guard lock(mute_mutex_);
  if (!mute_.applied) return;
  if (mute_.prev_muted != true) set_system_mute(*devices_, false);
  mute_.applied = false;
}

void AudioRecordingManager::set_live_audio_sink(audio_toolkit::AudioSink sink) {
  std::lock_guard lock(recorder_mutex_);
  // Without an open recorder the sink is dropped, not kept for the next stream.
  if (!recorder_ || !recorder_->is_open()) return;
  if (auto sent = recorder_->set_live_audio_sink(std::move(sink)); !sent)
    logging::error(kTarget, "Failed to set chunk callback: {}", sent.error());
}

// --- Settings changes -----------------------------------------------------------------------

Result<void> AudioRecordingManager::update_mode(MicrophoneMode mode) {
  // The new mode is stored last, so a failed switch to always-on leaves the old one in force. A
  // switch to on-demand during a recording keeps the stream open; after_recording then reads the
  // new mode and closes it.
  const MicrophoneMode current = this->mode();
  if (current == MicrophoneMode::OnDemand && mode == MicrophoneMode::AlwaysOn) {
    ++idle_close_generation_;
    if (auto opened = start_microphone_stream(); !opened) return fail(opened.error());
  } else if (current == MicrophoneMode::AlwaysOn && mode == MicrophoneMode::OnDemand) {
    bool idle = false;
    {
      std::lock_guard lock(state_mutex_);
      idle = state_.kind == RecordingState::Kind::Idle;
    }
    if (idle) {
      ++idle_close_generation_;
      stop_microphone_stream();
    }
  }
  std::lock_guard lock(mode_mutex_);
  mode_ = mode;
  return {};
}

Result<void> AudioRecordingManager::update_selected_device() {
  invalidate_device_cache();
  // Held so that no recording starts between the check and the reopen.
  std::lock_guard state_lock(state_mutex_);
  // A closed stream needs no work, as the next open reads the selected microphone from the
  // settings.
  if (!stream_open()) return {};
  if (state_.kind != RecordingState::Kind::Idle || capture_active_.load()) {
    // Reopening now would throw the running recording away; the change applies when it ends.
    device_change_pending_.store(true);
    logging::info(kTarget, "Microphone change deferred until the current recording ends");
    return {};
  }
  ++idle_close_generation_;
  stop_microphone_stream();
  return start_microphone_stream();
}

// The channel is changed only while the stream is closed, so an open one is closed and opened
// again around it. The state lock is held throughout to keep a recording from starting in between.
Result<void> AudioRecordingManager::update_selected_channel(std::optional<uint16_t> channel) {
  std::lock_guard state_lock(state_mutex_);
  if (state_.kind != RecordingState::Kind::Idle) return fail("Cannot change the input channel while recording");
  // Read from the stored settings for the roll-back, so these must still hold the old channel when
  // this is called.
  const std::optional<uint16_t> previous = load_settings().selected_channel;
  const bool was_open = stream_open();
  if (was_open) {
    ++idle_close_generation_;
    stop_microphone_stream();
  }
  auto widen = [](std::optional<uint16_t> c) -> std::optional<size_t> {
    if (!c) return std::nullopt;
    return static_cast<size_t>(*c);
  };
  {
    std::lock_guard lock(recorder_mutex_);
    // Without a recorder there is nothing to set; ensure_vad takes the channel from the settings
    // when it builds one.
    if (recorder_) recorder_->set_selected_channel(widen(channel));
  }
  if (was_open) {
    if (auto opened = start_microphone_stream(); !opened) {
      std::lock_guard lock(recorder_mutex_);
      // Puts the recorder back on the channel the settings name; the stream itself stays closed.
      if (recorder_) recorder_->set_selected_channel(widen(previous));
      return fail(opened.error());
    }
  }
  return {};
}

}  // namespace murvelle::managers::audio
