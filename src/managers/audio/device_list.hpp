#pragma once
// The machine's microphones and output devices as the settings views and the microphone
// manager see them. Nothing is cached: every call asks the device layer anew, so indices
// are only meaningful for the listing that produced them; users look devices up by name.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_devices.hpp"
#include "utils/result.hpp"

namespace murvelle::managers::audio {

// One device found by a listing. `index` counts the devices of its own direction from "0";
// `name` is the friendly name, or "Unknown" when it cannot be read.
struct DeviceEntry {
  std::string index;
  std::string name;
  platform::DeviceHandle device;
};

// A device as the device-list commands reply it.
struct AudioDevice {
  std::string index;
  std::string name;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};

// The devices of a direction in the layer's order, or the layer's error. A failed listing is
// an error, never an empty list, so that callers keep the user's chosen device.
Result<std::vector<DeviceEntry>> list_input_devices(platform::AudioDevices& devices);
Result<std::vector<DeviceEntry>> list_output_devices(platform::AudioDevices& devices);

// The first entry whose name equals `name` byte for byte; null when none does.
const DeviceEntry* find_by_name(const std::vector<DeviceEntry>& entries, std::string_view name);

// The command reply: {"default", "Default", true} first, then every entry, not marked default.
std::vector<AudioDevice> reply_devices(const std::vector<DeviceEntry>& entries);
// [{"index": ..., "name": ..., "is_default": ...}, ...] with the keys in that order.
nlohmann::ordered_json to_json(const std::vector<AudioDevice>& devices);

// Bodies of the commands get_available_microphones and get_available_output_devices, to be
// run on the blocking pool: the reply, or "Failed to list audio devices: {}" / "Failed to
// list output devices: {}". An exception escaping the listing gives "audio task join failed: {}".
Result<nlohmann::ordered_json> get_available_microphones(platform::AudioDevices& devices);
Result<nlohmann::ordered_json> get_available_output_devices(platform::AudioDevices& devices);

}  // namespace murvelle::managers::audio
