#pragma once
// The device side of a recording: which input configuration a microphone is opened with, the
// capture stream's set-up, and the capture callbacks that hand mono f32 chunks to the worker.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_toolkit/recorder/channel.hpp"
#include "platform/audio_devices.hpp"
#include "utils/result.hpp"

namespace murvelle::audio_toolkit {

// One device buffer converted to mono f32 at the device rate, or the end-of-stream marker the
// callback sends once after the stop flag is raised.
struct AudioChunk {
  // Wake: no audio; the recorder sends it after a command so that the worker, which looks at
  // its commands between chunks, does not wait for the device's next buffer.
  enum class Kind { Samples, EndOfStream, Wake };
  Kind kind = Kind::Samples;
  std::vector<float> samples;

  static AudioChunk of(std::vector<float> s) { return {Kind::Samples, std::move(s)}; }
  static AudioChunk end_of_stream() { return {Kind::EndOfStream, {}}; }
  static AudioChunk wake() { return {Kind::Wake, {}}; }
};

// The configuration last chosen, keyed by the device name; shared by every stream a recorder
// builds. Never locked across a device-layer call.
struct ConfigCache {
  std::mutex mutex;
  std::optional<std::pair<std::string, platform::InputConfig>> entry;
};

// F32 4, I16 3, I32 2, anything else 1.
int encoding_rank(platform::SampleEncoding encoding);

// The device's default configuration, narrowed to the best-ranked supported range that holds
// the default rate (the first of equal rank); the default itself when none does.
Result<platform::InputConfig> choose_input_config(const platform::AudioEndpoint& device);

// The worker's stop request to the capture callback. Each raise is answered by one
// EndOfStream, even when the previous raise was lowered before any buffer came: re-arming on
// the next lowered buffer instead would leave a stop that follows quickly waiting out the
// drain deadline.
class StopFlag {
 public:
  void raise() {
    raises_.fetch_add(1);
    raised_.store(true);
  }
  void lower() { raised_.store(false); }
  bool raised() const { return raised_.load(); }
  // Which raise the flag is in; read after raised() returned true.
  uint64_t raises() const { return raises_.load(); }

 private:
  std::atomic<bool> raised_{false};
  std::atomic<uint64_t> raises_{0};
};

// The capture callback's state: converts each buffer and sends it on the sample channel.
// Never blocks and never throws.
class CaptureSink {
 public:
  CaptureSink(Sender<AudioChunk> sender, std::shared_ptr<StopFlag> stop_flag,
              uint16_t channels, std::optional<size_t> selected_channel);
  void operator()(const platform::CaptureBuffer& buffer);

 private:
  Sender<AudioChunk> sender_;
  std::shared_ptr<StopFlag> stop_flag_;
  std::vector<float> scratch_;
  uint16_t channels_;
  std::optional<size_t> selected_;
  uint64_t ended_raise_ = 0;  // the raise whose EndOfStream went out
};

struct BuiltStream {
  std::unique_ptr<platform::InputStream> stream;
  uint32_t sample_rate = 0;
};

// Builds and starts a capture stream on `device` with a cached or freshly chosen
// configuration; a fresh choice is cached once the stream runs.
Result<BuiltStream> build_stream(platform::AudioDevices& devices,
                                 const platform::DeviceHandle& device, Sender<AudioChunk> sender,
                                 ConfigCache& cache, std::optional<size_t> selected_channel,
                                 std::shared_ptr<StopFlag> stop_flag,
                                 std::shared_ptr<std::atomic<bool>> stream_failed);

}  // namespace murvelle::audio_toolkit
