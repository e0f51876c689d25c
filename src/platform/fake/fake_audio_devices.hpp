#pragma once
// A scripted device layer for tests: devices with chosen names, configurations and faults;
// capture streams that deliver pushed buffers on a thread of their own; stalls, unplugs,
// build failures; recorded playback and mute.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_devices.hpp"

namespace murvelle::platform {

struct FakeDeviceSpec {
  std::string id;
  AudioDirection direction = AudioDirection::Input;
  // An error: the name cannot be read.
  Result<std::string> name = std::string("Fake device");
  Result<InputConfig> default_config = InputConfig{1, 16000, std::nullopt, SampleEncoding::I16};
  Result<std::vector<InputConfigRange>> supported_configs = std::vector<InputConfigRange>{};
};

class FakeAudioDevices final : public AudioDevices {
 public:
  struct StreamRecord {
    std::string device_id;
    StreamSettings settings;
    SampleEncoding encoding = SampleEncoding::F32;
    bool playing = false;
    bool closed = false;
  };
  struct PlaybackRecord {
    std::string device_id;
    PcmSound sound;
  };

  FakeAudioDevices();
  ~FakeAudioDevices() override;

  // --- Script -------------------------------------------------------------------------
  // Devices are listed in the order added.
  void add_device(FakeDeviceSpec spec);
  // Removes the device; its open streams report `message` through their error callbacks.
  void unplug(const std::string& id, const std::string& message = "device removed");
  void set_default(AudioDirection direction, std::optional<std::string> id);
  // While set, listing fails with this message.
  void fail_listing(std::optional<std::string> message);
  // The next stream build (or play) fails with this message; one use each.
  void fail_next_build(std::string message);
  void fail_next_play(std::string message);
  void fail_next_playback(std::string message);

  // Buffers for a device, handed in order to its playing stream on that stream's capture
  // thread; they wait while no stream plays or the device stalls.
  void push(const std::string& id, std::vector<std::byte> bytes);
  template <class T>
  void push_samples(const std::string& id, const std::vector<T>& samples) {
    std::vector<std::byte> bytes(samples.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    push(id, std::move(bytes));
  }
  // Delivered again and again, every `period`, while nothing is pushed: a live microphone.
  // An empty buffer ends it.
  void set_idle_buffer(const std::string& id, std::vector<std::byte> bytes,
                       std::chrono::milliseconds period);
  // A stalled device delivers nothing until it is released.
  void stall(const std::string& id, bool stalled);
  // Waits until at least `count` buffers of the device were delivered; false on time-out.
  bool wait_delivered(const std::string& id, size_t count, std::chrono::milliseconds timeout);
  size_t delivered(const std::string& id) const;

  void set_muted(bool muted);
  // While set, reading (or setting) the mute fails with this message.
  void fail_mute_read(std::optional<std::string> message);
  void fail_mute_write(std::optional<std::string> message);
  void set_consent(ConsentSwitch which, PermissionAccess access);
  void set_privacy_settings_result(Result<void> result);

  // --- Observations -------------------------------------------------------------------
  std::vector<StreamRecord> streams() const;
  size_t open_streams(const std::string& id) const;
  std::vector<PlaybackRecord> playbacks() const;
  bool muted() const;
  std::vector<bool> mute_calls() const;

  // --- AudioDevices -------------------------------------------------------------------
  Result<std::vector<DeviceHandle>> devices(AudioDirection direction) override;
  DeviceHandle default_device(AudioDirection direction) override;
  Result<DeviceHandle> device_by_id(AudioDirection direction, std::string_view id) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(
      const DeviceHandle& device, const StreamSettings& settings, SampleEncoding encoding,
      CaptureCallback on_data, StreamErrorCallback on_error) override;
  Result<void> play_sound(const DeviceHandle& device, const PcmSound& sound) override;
  Result<bool> default_output_muted() override;
  Result<void> set_default_output_mute(bool muted) override;
  PermissionAccess microphone_consent(ConsentSwitch which) override;
  Result<void> open_microphone_privacy_settings() override;

  struct Hub;  // shared with the streams, which may outlive this object

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace murvelle::platform
