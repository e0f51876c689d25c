#pragma once
// The audio commands of the web interface: microphone choice, channel and mode, recording
// state, output device and feedback sounds, microphone permission. Each takes what it works
// on and its decoded arguments and returns the reply value or the failure text. Device
// listings are in managers/audio/device_list.hpp.
//
// Commands marked "blocking" may open or close the microphone or query devices; the
// dispatcher runs them on the blocking pool, never on the event-loop thread. They never
// throw: an escaped exception becomes "audio task join failed: {}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "managers/audio/audio_recording_manager.hpp"
#include "platform/audio_devices.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::commands::audio {

inline constexpr std::string_view kLogTarget = "murvelle_lib::commands::audio";
// The device text that stands for the system's default device.
inline constexpr std::string_view kDefaultDevice = "default";

using Reply = Result<nlohmann::ordered_json>;
using managers::audio::AudioRecordingManager;

// --- Microphone ---------------------------------------------------------------------------
// Blocking. Stores always_on_microphone first, then opens or closes the stream.
Reply update_microphone_mode(platform::Shell& app, AudioRecordingManager& manager, bool always_on);
Reply get_microphone_mode(platform::Shell& app);
// Blocking. Stores selected_microphone ("default": absent), then reopens an open stream.
Reply set_selected_microphone(platform::Shell& app, AudioRecordingManager& manager,
                              const std::string& device_name);
Reply get_selected_microphone(platform::Shell& app);
Reply set_clamshell_microphone(platform::Shell& app, const std::string& device_name);
Reply get_clamshell_microphone(platform::Shell& app);
// The bare flag; never fails and reads no settings.
bool is_recording(const AudioRecordingManager& manager);
// Blocking. The channel count of the device's input configuration; 1 when the device is not
// present. "default" in any letter case is the system's default input.
Reply get_microphone_channels(platform::AudioDevices& devices, const std::string& device_name);
// Blocking. Changes the manager first and stores selected_channel only when that worked.
Reply set_selected_channel(platform::Shell& app, AudioRecordingManager& manager,
                           std::optional<uint16_t> channel);

// --- Output device and feedback sounds -----------------------------------------------------
// Blocking (plays to the end). Plays the start or stop sound of the stored theme; failures
// are only logged.
Reply play_test_sound(platform::Shell& app, const std::string& sound_type);
// {"start": bool, "stop": bool}: whether the custom sound files are in place.
Reply check_custom_sounds(platform::Shell& app);
Reply set_selected_output_device(platform::Shell& app, const std::string& device_name);
Reply get_selected_output_device(platform::Shell& app);

// --- Microphone permission -----------------------------------------------------------------
std::string_view access_name(platform::PermissionAccess access);  // "allowed", "denied", "unknown"
platform::PermissionAccess overall_access(platform::PermissionAccess device,
                                          platform::PermissionAccess apps,
                                          platform::PermissionAccess desktop_apps);
// {"supported", "overall_access", "device_access", "app_access", "desktop_app_access"};
// never fails.
nlohmann::ordered_json get_windows_microphone_permission_status(platform::AudioDevices& devices);
Reply open_microphone_privacy_settings(platform::AudioDevices& devices);

}  // namespace murvelle::commands::audio
