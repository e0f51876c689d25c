/*
 * Carries out the audio commands on the stored settings, the recording manager and the platform's
 * audio devices. Setters save the choice and, where a running recorder is concerned, also tell the
 * manager; the order of those two steps differs by command and matters. Getters read the settings
 * afresh. A device choice is held as an optional name, where empty stands for the default device,
 * and is translated at the edge in both directions. Commands that may touch devices or play sound
 * run inside a wrapper that turns exceptions into error replies.
 */
#include "commands/audio/audio_commands.hpp"

#include <exception>
#include <utility>

#include "audio_feedback/audio_feedback.hpp"
#include "audio_toolkit/recorder/capture_stream.hpp"
#include "lib/logging.hpp"
#include "managers/audio/device_list.hpp"
#include "managers/audio/resources.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::commands::audio {

using managers::audio::MicrophoneMode;
using platform::PermissionAccess;

namespace {

// The blocking part of a command; whatever escapes it fails the command instead.
template <class F>
Reply blocking(F&& body) {
  // The body runs right here on the calling thread, so the caller waits for it and captures by
  // reference stay valid.
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return fail(std::string("audio task join failed: ") + e.what());
  } catch (...) {
    return fail("audio task join failed: unknown exception");
  }
}

// The default device is stored as no name at all. The comparison is exact, and any other text is
// kept without checking that such a device exists.
std::optional<std::string> device_choice(const std::string& device_name) {
  if (device_name == kDefaultDevice) return std::nullopt;
  return device_name;
}

// The reverse of device_choice: an empty choice is shown to the page as kDefaultDevice.
nlohmann::ordered_json device_reply(const std::optional<std::string>& stored) {
  return stored ? *stored : std::string(kDefaultDevice);
}

// Only A to Z are folded, for example 'D' (68) gives 68 - 65 + 97 = 100, 'd'. Other bytes must
// match exactly, so accented letters in UTF-8 that differ in case do not compare equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Reply update_microphone_mode(platform::Shell& app, AudioRecordingManager& manager, bool always_on) {
  return blocking([&]() -> Reply {
    // Stored first; a choice that could not be saved is not applied either.
    if (auto saved =
            settings::update_settings(app, [&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
        !saved)
      return fail(saved.error());
    // The choice is already saved here; a failure is reported but does not undo the save.
    auto updated = manager.update_mode(always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand);
    if (!updated) return fail("Failed to update microphone mode: " + updated.error());
    return nullptr;
  });
}

Reply get_microphone_mode(platform::Shell& app) {
  return settings::load_settings(app).always_on_microphone;
}

Reply set_selected_microphone(platform::Shell& app, AudioRecordingManager& manager,
                              const std::string& device_name) {
  return blocking([&]() -> Reply {
    // Stored first: the reopen resolves the device from the stored settings.
    if (auto saved = settings::update_settings(
            app, [&](settings::AppSettings& s) { s.selected_microphone = device_choice(device_name); });
        !saved)
      return fail(saved.error());
    auto updated = manager.update_selected_device();
    if (!updated) return fail("Failed to update selected device: " + updated.error());
    return nullptr;
  });
}

Reply get_selected_microphone(platform::Shell& app) {
  return device_reply(settings::load_settings(app).selected_microphone);
}

// Only stores the choice; unlike set_selected_microphone it does not notify the recording manager.
Reply set_clamshell_microphone(platform::Shell& app, const std::string& device_name) {
  if (auto saved = settings::update_settings(
          app, [&](settings::AppSettings& s) { s.clamshell_microphone = device_choice(device_name); });
      !saved)
    return fail(saved.error());
  return nullptr;
}

Reply get_clamshell_microphone(platform::Shell& app) {
  return device_reply(settings::load_settings(app).clamshell_microphone);
}

bool is_recording(const AudioRecordingManager& manager) { return manager.is_recording(); }

Reply get_microphone_channels(platform::AudioDevices& devices, const std::string& device_name) {
  return blocking([&]() -> Reply {
    // Stays null if the system has no default input or the name is not in the list; both cases
    // meet in the test below.
    platform::DeviceHandle device;
    if (equals_ignoring_ascii_case(device_name, kDefaultDevice)) {
      device = devices.default_device(platform::AudioDirection::Input);
    } else {
      // The list is needed only for a named device, so a listing failure cannot affect a request
      // for the default one.
      auto entries = managers::audio::list_input_devices(devices);
      if (!entries) return fail("Failed to list audio devices: " + entries.error());
      if (const auto* entry = managers::audio::find_by_name(*entries, device_name)) device = entry->device;
    }
    // A device that cannot be found counts as having one channel instead of failing the command.
    if (!device) return 1;
    auto config = audio_toolkit::choose_input_config(*device);
    if (!config) return fail("Failed to get microphone config: " + config.error());
    // This is the channel count of the configuration choose_input_config picks for the device.
    return config->channels;
  });
}

Reply set_selected_channel(platform::Shell& app, AudioRecordingManager& manager,
                           std::optional<uint16_t> channel) {
  return blocking([&]() -> Reply {
    // Read before anything changes, because it is the value to return to. With 1 stored and 0
    // requested, a failed save puts the manager back on 1.
    const auto previous = settings::load_settings(app).selected_channel;
    // Here the manager goes first, so a channel it refuses is never stored.
    auto updated = manager.update_selected_channel(channel);
    if (!updated) return fail("Failed to update channel selection: " + updated.error());
    if (auto saved = settings::update_settings(app, [&](settings::AppSettings& s) { s.selected_channel = channel; });
        !saved) {
      (void)manager.update_selected_channel(previous);  // the stored channel stays in use
      return fail(saved.error());
    }
    return nullptr;
  });
}

Reply play_test_sound(platform::Shell& app, const std::string& sound_type) {
  return blocking([&]() -> Reply {
    // An unknown type is logged and still answers null, not an error. Past this check, anything
    // other than "stop" is "start", which the flag below relies on.
    if (sound_type != "start" && sound_type != "stop") {
      logging::warn(kLogTarget, "Unknown sound type: {}", sound_type);
      return nullptr;
    }
    const auto theme = settings::load_settings(app).sound_theme;
    auto path = managers::audio::resolve_feedback_sound_path(app, theme, sound_type == "stop");
    // With no sound file to play, the command succeeds silently.
    if (!path) return nullptr;
    // play_sound is given a shared pointer, so the shell must itself be owned by one; otherwise
    // shared_from_this throws.
    audio_feedback::play_sound(app.shared_from_this(), *path);
    return nullptr;
  });
}

Reply check_custom_sounds(platform::Shell& app) {
  auto handle = app.shared_from_this();
  nlohmann::ordered_json reply;
  reply["start"] = audio_feedback::custom_sound_exists(handle, "start");
  reply["stop"] = audio_feedback::custom_sound_exists(handle, "stop");
  return reply;
}

Reply set_selected_output_device(platform::Shell& app, const std::string& device_name) {
  if (auto saved = settings::update_settings(
          app, [&](settings::AppSettings& s) { s.selected_output_device = device_choice(device_name); });
      !saved)
    return fail(saved.error());
  return nullptr;
}

Reply get_selected_output_device(platform::Shell& app) {
  return device_reply(settings::load_settings(app).selected_output_device);
}

std::string_view access_name(PermissionAccess access) {
  switch (access) {
    case PermissionAccess::Allowed: return "allowed";
    case PermissionAccess::Denied: return "denied";
    // Shares the final return with values outside the enum, so the page always gets one of three
    // words.
    case PermissionAccess::Unknown: break;
  }
  return "unknown";
}

// Combines three switches, the first decisive one winning. A device denial beats everything; then
// a known desktop-app switch decides, even against `apps`: allowed, denied, allowed gives Allowed.
// Without it, a denied `apps` denies, and access is granted only if both remaining switches allow
// it.
PermissionAccess overall_access(PermissionAccess device, PermissionAccess apps,
                                PermissionAccess desktop_apps) {
  if (device == PermissionAccess::Denied) return PermissionAccess::Denied;
  if (desktop_apps != PermissionAccess::Unknown) return desktop_apps;
  if (apps == PermissionAccess::Denied) return PermissionAccess::Denied;
  if (device == PermissionAccess::Allowed && apps == PermissionAccess::Allowed)
    return PermissionAccess::Allowed;
  // Nothing denied access, but something is undetermined: device unknown with apps allowed ends
  // here.
  return PermissionAccess::Unknown;
}

nlohmann::ordered_json get_windows_microphone_permission_status(platform::AudioDevices& devices) {
  const auto device = devices.microphone_consent(platform::ConsentSwitch::Device);
  const auto apps = devices.microphone_consent(platform::ConsentSwitch::Apps);
  const auto desktop = devices.microphone_consent(platform::ConsentSwitch::DesktopApps);
  // The overall answer and the three detail fields come from the same readings, so they cannot
  // contradict each other within one reply.
  nlohmann::ordered_json reply;
  reply["supported"] = true;
  reply["overall_access"] = access_name(overall_access(device, apps, desktop));
  reply["device_access"] = access_name(device);
  reply["app_access"] = access_name(apps);
  reply["desktop_app_access"] = access_name(desktop);
  return reply;
}

Reply open_microphone_privacy_settings(platform::AudioDevices& devices) {
  auto opened = devices.open_microphone_privacy_settings();
  if (!opened) return fail("Failed to open Windows microphone privacy settings: " + opened.error());
  return nullptr;
}

}  // namespace murvelle::commands::audio
