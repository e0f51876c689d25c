#pragma once
// The machine's sound devices: device lists, capture streams, playback of decoded sounds and
// the mute of the default output. One implementation talks to PulseAudio (which also serves
// PipeWire desktops, platform/linux), another is scripted for tests (platform/fake).
//
// Every operation is bounded by the layer's own time-out: a sound server that does not answer
// turns into an error, never into a wait without end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::platform {

enum class AudioDirection { Input, Output };

// The sample encodings a device may report. A capture stream delivers exactly the encoding it
// was built with, in the machine's byte order.
enum class SampleEncoding { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", "I24", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64".
constexpr std::string_view encoding_name(SampleEncoding encoding) {
  constexpr std::string_view kNames[] = {"I8", "I16", "I24", "I32", "I64", "U8",
                                         "U16", "U32", "U64", "F32", "F64"};
  return kNames[static_cast<size_t>(encoding)];
}

// Bytes of one sample (I24 is packed in three bytes).
constexpr size_t encoding_bytes(SampleEncoding encoding) {
  constexpr size_t kBytes[] = {1, 2, 3, 4, 8, 1, 2, 4, 8, 4, 8};
  return kBytes[static_cast<size_t>(encoding)];
}

struct BufferSizeRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// An input configuration as the device reports it.
struct InputConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size_range;  // carried along, never used for a choice
  SampleEncoding encoding = SampleEncoding::F32;
  bool operator==(const InputConfig&) const = default;
};

// One entry of a device's supported input configurations; rates are inclusive bounds.
struct InputConfigRange {
  uint16_t channels = 1;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size_range;
  SampleEncoding encoding = SampleEncoding::F32;
  bool operator==(const InputConfigRange&) const = default;

  bool contains(uint32_t rate) const { return min_sample_rate <= rate && rate <= max_sample_rate; }
  InputConfig with_sample_rate(uint32_t rate) const {
    return InputConfig{channels, rate, buffer_size_range, encoding};
  }
};

// What a capture stream is built with. The buffer size is the layer's own: small fragments
// (about 10 ms), never a server's default of seconds.
struct StreamSettings {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  bool operator==(const StreamSettings&) const = default;
};

// One captured buffer: interleaved frames of `channels` samples in `encoding`. The bytes are
// aligned for the sample type and valid only during the callback.
struct CaptureBuffer {
  std::span<const std::byte> bytes;
  SampleEncoding encoding = SampleEncoding::F32;
  uint16_t channels = 1;

  // The samples as T (int8_t, int16_t, int32_t, uint8_t or float, matching the encoding).
  template <class T>
  std::span<const T> samples() const {
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
};

// Called on the stream's own capture thread, one thread per stream, never two at once. An
// exception thrown by a callback is caught and logged by the layer. Do not destroy the stream
// from inside its own callbacks.
using CaptureCallback = std::function<void(const CaptureBuffer& buffer)>;
// The stream failed (device removed, sound server gone); called at most once per stream.
using StreamErrorCallback = std::function<void(const std::string& message)>;

// A device of the machine. Handles are shared and may be released on any thread.
class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  virtual AudioDirection direction() const = 0;
  // The system's identifier (a PulseAudio source or sink name).
  virtual const std::string& id() const = 0;
  // The friendly name, valid UTF-8, or the layer's error when it cannot be read.
  virtual Result<std::string> name() const = 0;
  // Input devices: the configuration the device uses by itself, and the ones it accepts.
  virtual Result<InputConfig> default_input_config() const = 0;
  virtual Result<std::vector<InputConfigRange>> supported_input_configs() const = 0;
};
using DeviceHandle = std::shared_ptr<const AudioEndpoint>;

// A running or built capture stream. Destroying it stops capture and ends its capture thread;
// no callback runs once the destructor has returned, and both callbacks are released.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts delivering buffers.
  virtual Result<void> play() = 0;
};

// A decoded sound: interleaved 32-bit float frames.
struct PcmSound {
  uint32_t sample_rate = 48000;
  uint16_t channels = 1;
  std::vector<float> samples;

  size_t frames() const { return channels ? samples.size() / channels : 0; }
  std::chrono::milliseconds duration() const {
    return std::chrono::milliseconds(sample_rate ? frames() * 1000 / sample_rate : 0);
  }
};

// The microphone consent switches that a system may keep.
enum class ConsentSwitch { Device, Apps, DesktopApps };
enum class PermissionAccess { Allowed, Denied, Unknown };

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;

  // The present devices of a direction, in the system's order. Monitors of outputs are not
  // inputs, and devices whose port is unplugged are left out. Asks the system anew each time.
  virtual Result<std::vector<DeviceHandle>> devices(AudioDirection direction) = 0;
  // The system's default device of a direction; null when there is none or the query fails.
  virtual DeviceHandle default_device(AudioDirection direction) = 0;
  // A device by its system identifier, monitors included.
  virtual Result<DeviceHandle> device_by_id(AudioDirection direction, std::string_view id) = 0;

  // Builds a capture stream on an input device, delivering `encoding` at the settings' rate and
  // channel count. The stream stays on that device: when the device goes away the error
  // callback fires instead of the stream moving elsewhere.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(
      const DeviceHandle& device, const StreamSettings& settings, SampleEncoding encoding,
      CaptureCallback on_data, StreamErrorCallback on_error) = 0;

  // Plays the sound on an output device (converted to the device's format by the layer) and
  // returns once it has played to the end, or with an error when the stream cannot be opened
  // or fails midway (the waiting thread is always released). A null device is an error.
  virtual Result<void> play_sound(const DeviceHandle& device, const PcmSound& sound) = 0;

  // The mute of the system's default output device.
  virtual Result<bool> default_output_muted() = 0;
  virtual Result<void> set_default_output_mute(bool muted) = 0;

  // A consent switch of the system's microphone privacy settings. Linux keeps none, so every
  // switch reads Unknown there: nothing is denied.
  virtual PermissionAccess microphone_consent(ConsentSwitch which) = 0;
  // Opens the system's microphone privacy page; fails where there is none.
  virtual Result<void> open_microphone_privacy_settings() = 0;
};

}  // namespace murvelle::platform
