/*
 * Lets a test run a TranscribeAction and then read back, in order, what it asked for. Commands
 * become text entries in one call list, questions are answered from the script fields, and inputs
 * meant for later work are kept for the test to inspect or take. Script fields are read without
 * the mutex, so set them before the action runs. Hooks run on the thread that made the call.
 */
#pragma once
// Ports for the recording start and stop that record what the action asked of its
// neighbours, around a real microphone manager (on fake or real sound devices).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "actions/transcribe_action.hpp"

namespace murvelle::testing {

class RecordingPorts final : public actions::DictationPorts {
 public:
  explicit RecordingPorts(std::shared_ptr<managers::audio::AudioRecordingManager> audio)
      : audio_(std::move(audio)) {}
  // Destroying a std::thread that is still joinable ends the program, so readiness threads are
  // waited for first.
  ~RecordingPorts() override { join_readiness(); }

  // --- Script ---
  std::optional<bool> model_streams;
  bool preview_streaming = false;
  // Readiness waits run on threads of the ports (joined by join_readiness); otherwise their
  // inputs are only kept.
  bool real_readiness = false;
  // Runs at every tray change.
  std::function<void()> on_tray;
  // Runs as the voice filter's load is set off: after a start's cancel snapshot and before the
  // microphone opens, where a cancellation from another thread lands.
  std::function<void()> before_microphone;
  std::unique_ptr<live_transcription::ActiveLiveSession> parked_session;

  // --- Observations ---
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Hands the inputs over once: a second call without a new task in between returns nullopt.
  std::optional<actions::TranscriptionInputs> take_task() {
    std::lock_guard lock(mutex_);
    return std::exchange(task_, std::nullopt);
  }
  // Gives the list itself, so a test can move inputs out and run them when it chooses. It stays
  // empty while real_readiness is true.
  std::vector<actions::ReadinessInputs>& kept_readiness() { return readiness_; }
  std::vector<live_transcription::LiveStartRequest> live_requests() {
    std::lock_guard lock(mutex_);
    return live_requests_;
  }
  // The threads are swapped out under the lock but joined outside it, because a readiness wait
  // that calls back into these ports needs the mutex in note(). The swap also leaves the list
  // empty, so the destructor can call this again without harm.
  void join_readiness() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Empties the call list only; a kept task, readiness inputs and live requests stay.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // --- DictationPorts ---
  std::shared_ptr<managers::audio::AudioRecordingManager> audio() override { return audio_; }
  void initiate_model_load() override { note("model_load"); }
  void start_stream() override { note("start_stream"); }
  void abort_stream() override { note("abort_stream"); }
  bool live_preview_streaming() override { return preview_streaming; }
  std::optional<bool> model_supports_streaming(const std::string&) override { return model_streams; }
  void set_tray(clipboard::TrayState state) override {
    // Indexed by the enum's value, so the order must match TrayState, and a new state needs a name
    // here or the index runs past the end.
    static const char* names[] = {"tray:idle", "tray:recording", "tray:transcribing"};
    note(names[static_cast<int>(state)]);
    // Runs after the entry is noted and with the mutex free, so the hook may itself read calls().
    if (on_tray) on_tray();
  }
  void show_overlay_state(const std::string& state) override {
    note("overlay:" + state);
  }
  void hide_overlay() override { note("hide_overlay"); }
  void register_cancel_shortcut() override { note("register_cancel"); }
  void unregister_cancel_shortcut() override { note("unregister_cancel"); }
  void start_vad_preload() override {
    note("vad_preload");
    if (before_microphone) before_microphone();
  }
  void start_readiness(actions::ReadinessInputs inputs) override {
    note("readiness");
    // A given state adds a second entry: "recording" yields "readiness" and then "overlay on the
    // first samples:recording". It is read here because the inputs are moved away below.
    if (inputs.overlay_state) note("overlay on the first samples:" + *inputs.overlay_state);
    if (real_readiness) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([inputs = std::move(inputs)]() mutable { actions::wait_for_microphone_ready(std::move(inputs)); });
    } else {
      readiness_.push_back(std::move(inputs));
    }
  }
  void spawn_live_session(live_transcription::LiveStartRequest request) override {
    note("live_session:" + request.provider_type);
    // Locked only after note() has returned, since note() takes the same mutex and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    live_requests_.push_back(std::move(request));
  }
  std::unique_ptr<live_transcription::ActiveLiveSession> take_live_session() override {
    // The first call takes the parked session; later ones get null until a test parks another.
    return std::move(parked_session);
  }
  void play_sound_detached(std::filesystem::path path) override {
    // Keeps the file name alone, so "/opt/m/resources/pop_start.wav" is noted as
    // "sound:pop_start.wav" and expectations do not depend on the folder.
    note("sound:" + path.filename().string());
  }
  void spawn_transcription_task(actions::TranscriptionInputs inputs) override {
    note("task");
    std::lock_guard lock(mutex_);
    task_ = std::move(inputs);
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<managers::audio::AudioRecordingManager> audio_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<actions::TranscriptionInputs> task_;
  std::vector<actions::ReadinessInputs> readiness_;
  std::vector<std::thread> threads_;
  std::vector<live_transcription::LiveStartRequest> live_requests_;
};

// An action whose ports are `ports`.
inline std::shared_ptr<actions::TranscribeAction> action_with(std::shared_ptr<RecordingPorts> ports,
                                                               bool post_process) {
  // The factory ignores the app handle and returns the same ports each time; its captured pointer
  // keeps them alive as long as the action holds it.
  return std::make_shared<actions::TranscribeAction>(
      post_process, [ports](const platform::AppHandle&) { return ports; });
}

}  // namespace murvelle::testing
