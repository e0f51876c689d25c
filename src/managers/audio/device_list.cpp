/*
 * Turns the device layer's listing for one direction into numbered, named entries, and those
 * entries into the JSON reply of the device commands. Input and output share one listing routine
 * and one command wrapper. The wrapper runs the listing, reply_devices and to_json in turn, and
 * turns a failure or an exception at any of these steps into an error result.
 */
#include "managers/audio/device_list.hpp"

#include <exception>

#include "utils/text.hpp"

namespace murvelle::managers::audio {
namespace {

Result<std::vector<DeviceEntry>> list(platform::AudioDevices& devices,
                                      platform::AudioDirection direction) {
  auto found = devices.devices(direction);
  if (!found) return fail(found.error());
  std::vector<DeviceEntry> entries;
  entries.reserve(found->size());
  for (auto& device : *found) {
    // A device whose name cannot be read stays in the list, so numbering still follows the layer's
    // order: the third device found gets "2", the size before its insertion.
    auto name = device->name();
    // Names reach JSON and the settings file: never let a malformed one through.
    entries.push_back({std::to_string(entries.size()),
                       name ? utils::repair_utf8(*name) : std::string("Unknown"),
                       std::move(device)});
  }
  return entries;
}

Result<nlohmann::ordered_json> command_reply(platform::AudioDevices& devices,
                                             platform::AudioDirection direction,
                                             std::string_view failure) {
  // A failed listing comes back as a value and gets the `failure` prefix; only exceptions reach
  // the handlers below, which leave that prefix out.
  try {
    auto entries = list(devices, direction);
    if (!entries) return fail(std::string(failure) + entries.error());
    return to_json(reply_devices(*entries));
  } catch (const std::exception& e) {
    return fail(std::string("audio task join failed: ") + e.what());
  } catch (...) {
    return fail("audio task join failed: unknown exception");
  }
}

}  // namespace

Result<std::vector<DeviceEntry>> list_input_devices(platform::AudioDevices& devices) {
  return list(devices, platform::AudioDirection::Input);
}

Result<std::vector<DeviceEntry>> list_output_devices(platform::AudioDevices& devices) {
  return list(devices, platform::AudioDirection::Output);
}

// The result points into `entries`, so it is valid only while that vector lives unchanged. Among
// equal names, "Unknown" included, the earliest wins.
const DeviceEntry* find_by_name(const std::vector<DeviceEntry>& entries, std::string_view name) {
  for (const auto& entry : entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

std::vector<AudioDevice> reply_devices(const std::vector<DeviceEntry>& entries) {
  // Present even when nothing was found. It shifts positions, not indices: the first real device
  // comes second and keeps "0".
  std::vector<AudioDevice> out{{"default", "Default", true}};
  for (const auto& entry : entries) out.push_back({entry.index, entry.name, false});
  return out;
}

nlohmann::ordered_json to_json(const std::vector<AudioDevice>& devices) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : devices)
    out.push_back({{"index", d.index}, {"name", d.name}, {"is_default", d.is_default}});
  return out;
}

Result<nlohmann::ordered_json> get_available_microphones(platform::AudioDevices& devices) {
  return command_reply(devices, platform::AudioDirection::Input, "Failed to list audio devices: ");
}

Result<nlohmann::ordered_json> get_available_output_devices(platform::AudioDevices& devices) {
  return command_reply(devices, platform::AudioDirection::Output,
                       "Failed to list output devices: ");
}

}  // namespace murvelle::managers::audio
