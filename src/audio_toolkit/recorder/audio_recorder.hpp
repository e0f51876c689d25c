#pragma once
// Turns a running microphone stream into recordings: mono f32 at 16 kHz in 480-sample
// frames, optionally filtered by a voice-activity detector, collected between a start and a
// stop. One worker thread per opened stream, owned and joined by the recorder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "audio_toolkit/audio/vad.hpp"
#include "audio_toolkit/recorder/capture_stream.hpp"
#include "audio_toolkit/recorder/channel.hpp"
#include "platform/audio_devices.hpp"
#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

enum class VadMode : uint8_t { Off = 0, Normal = 1, Streaming = 2 };

using AudioSink = std::shared_ptr<const std::function<void(std::span<const float>)>>;
using LevelCallback = std::shared_ptr<const std::function<void(const std::vector<float>&)>>;

// The detector and the lock the worker takes around it.
struct SharedVad {
  std::mutex mutex;
  std::unique_ptr<VoiceActivityDetector> detector;
};

struct Ready {};

namespace cmd {
struct SetLiveAudioSink {
  AudioSink sink;  // null: remove the sink
};
struct Start {
  Sender<Ready> ready;
  std::chrono::steady_clock::time_point sent_at;
  VadMode mode = VadMode::Normal;
};
struct Stop {
  Sender<std::vector<float>> reply;
};
struct Shutdown {};
}  // namespace cmd
using Cmd = std::variant<cmd::SetLiveAudioSink, cmd::Start, cmd::Stop, cmd::Shutdown>;

enum class OpenErrorKind { NotFound, PermissionDenied, Other };
struct OpenError {
  OpenErrorKind kind = OpenErrorKind::Other;
  std::string message;
};

// Whether a microphone error means that access was denied.
bool is_microphone_permission_error(std::string_view error);

class AudioRecorder {
 public:
  static constexpr uint64_t kHangoverFrames = 15;
  static constexpr uint64_t kStreamingHangoverFrames = 55;

  explicit AudioRecorder(platform::AudioDevices& devices);
  ~AudioRecorder();  // closes: the worker is always joined
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Construction-time configuration.
  AudioRecorder& with_vad(std::unique_ptr<VoiceActivityDetector> detector);
  void set_level_callback(LevelCallback callback) { level_callback_ = std::move(callback); }
  void set_frame_sink(AudioSink sink) { frame_sink_ = std::move(sink); }
  void set_selected_channel(std::optional<size_t> channel) { selected_channel_ = channel; }

  // Makes sure a healthy worker captures from a device (`device`, or the system default when
  // null). A healthy worker is kept, whatever device is passed.
  tl::expected<void, OpenError> open(platform::DeviceHandle device);
  // Stops and joins the worker and releases the device. Never fails.
  void close();
  bool is_open() const { return static_cast<bool>(cmd_tx_); }
  // Raised by the capture error callback; the next open rebuilds the stream.
  bool stream_failed() const { return stream_failed_->load(); }
  const platform::DeviceHandle& device() const { return device_; }

  // Begins a recording. One empty message arrives on the receiver after its first chunk; the
  // channel closes without one when the recording is stopped, restarted or shut down first.
  Result<Receiver<Ready>> start(VadMode mode);
  // Ends the recording and returns its kept 16 kHz samples.
  Result<std::vector<float>> stop();
  Result<void> set_live_audio_sink(AudioSink sink);

 private:
  struct WorkerArgs;
  static void worker_main(WorkerArgs args);
  // Sends a command and wakes the worker for it. False when the worker is gone.
  bool send(Cmd command);

  platform::AudioDevices& devices_;
  std::optional<size_t> selected_channel_;
  Sender<Cmd> cmd_tx_;
  Waker<AudioChunk> sample_waker_;
  std::shared_ptr<ConfigCache> config_cache_ = std::make_shared<ConfigCache>();
  std::shared_ptr<std::atomic<bool>> stream_failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> worker_done_;
  platform::DeviceHandle device_;
  std::thread worker_;
  std::shared_ptr<SharedVad> vad_;
  uint64_t hangover_frames_ = kHangoverFrames;
  uint64_t streaming_hangover_frames_ = kStreamingHangoverFrames;
  LevelCallback level_callback_;
  AudioSink frame_sink_;
};

}  // namespace murvelle::audio_toolkit
