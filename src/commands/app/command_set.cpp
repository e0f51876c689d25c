/*
 * Wires the audio and model operations to command names and joins them with the application
 * commands on one dispatcher. The handlers hold no logic of their own: they fetch the shared
 * managers from the shell, read the named arguments and pass both to the function that does the
 * work. State keys are registered before the handlers, and a group that fails to register stops
 * the groups after it.
 */
#include "commands/app/command_set.hpp"

#include "commands/audio/audio_commands.hpp"
#include "managers/transcription/switch_model.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/device_list.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/audio_devices.hpp"

namespace murvelle::commands {
namespace {

using ipc::Args;
using platform::Json;
using platform::Shell;
using Window = const std::string&;
using managers::audio::AudioRecordingManager;

// Registered before any command can name them, so the dispatcher's check holds here.
AudioRecordingManager& recorder(Shell& app) { return *app.try_state<AudioRecordingManager>(); }
// Dereferenced without a test, like recorder, so it is meant for handlers that run once the shell
// manages an AudioDevices. The reference relies on the shell keeping that object.
platform::AudioDevices& devices(Shell& app) { return *app.try_state<platform::AudioDevices>(); }

Result<void> register_audio(ipc::Dispatcher& d) {
  namespace a = audio;
  // Argument names such as "deviceName" are part of the contract with the page, so renaming one
  // here means changing the caller too.
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"update_microphone_mode",
       [](Shell& app, Window, const Args& x) { return a::update_microphone_mode(app, recorder(app), x.flag("alwaysOn")); }},
      {"get_microphone_mode", [](Shell& app, Window, const Args&) { return a::get_microphone_mode(app); }},
      {"get_windows_microphone_permission_status",
       [](Shell& app, Window, const Args&) -> Result<Json> {
         // This function returns plain JSON rather than a result, so the lambda states its return
         // type to have the value converted.
         return a::get_windows_microphone_permission_status(devices(app));
       }},
      {"open_microphone_privacy_settings",
       [](Shell& app, Window, const Args&) { return a::open_microphone_privacy_settings(devices(app)); }},
      {"get_available_microphones",
       [](Shell& app, Window, const Args&) { return managers::audio::get_available_microphones(devices(app)); }},
      {"set_selected_microphone",
       [](Shell& app, Window, const Args& x) {
         return a::set_selected_microphone(app, recorder(app), x.text("deviceName"));
       }},
      {"get_selected_microphone", [](Shell& app, Window, const Args&) { return a::get_selected_microphone(app); }},
      {"get_available_output_devices",
       [](Shell& app, Window, const Args&) { return managers::audio::get_available_output_devices(devices(app)); }},
      {"set_selected_output_device",
       [](Shell& app, Window, const Args& x) { return a::set_selected_output_device(app, x.text("deviceName")); }},
      {"get_selected_output_device", [](Shell& app, Window, const Args&) { return a::get_selected_output_device(app); }},
      {"play_test_sound", [](Shell& app, Window, const Args& x) { return a::play_test_sound(app, x.text("soundType")); }},
      {"check_custom_sounds", [](Shell& app, Window, const Args&) { return a::check_custom_sounds(app); }},
      {"set_clamshell_microphone",
       [](Shell& app, Window, const Args& x) { return a::set_clamshell_microphone(app, x.text("deviceName")); }},
      {"get_clamshell_microphone", [](Shell& app, Window, const Args&) { return a::get_clamshell_microphone(app); }},
      {"is_recording",
       [](Shell& app, Window, const Args&) -> Result<Json> { return Json(a::is_recording(recorder(app))); }},
      {"get_microphone_channels",
       [](Shell& app, Window, const Args& x) { return a::get_microphone_channels(devices(app), x.text("deviceName")); }},
      {"set_selected_channel",
       [](Shell& app, Window, const Args& x) {
         // The channel may be left out. `narrow` then stays empty, and the empty choice is passed
         // on and stored like any other; a given 0 remains a real value, distinct from no choice.
         auto channel = x.get_optional<uint64_t>("channel");
         std::optional<uint16_t> narrow;
         if (channel) narrow = static_cast<uint16_t>(*channel);  // the reader bounds it to u16
         return a::set_selected_channel(app, recorder(app), narrow);
       }},
  };
  // Stops at the first name the dispatcher refuses and returns that error, leaving the rest of the
  // table unregistered.
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

Result<void> register_models(ipc::Dispatcher& d) {
  // The switch's own result value is dropped: the page gets null on success and the error text
  // unchanged on failure.
  return d.add("set_active_model", [](Shell& app, Window, const Args& x) -> Result<Json> {
    auto switched = transcription::switch_active_model(app, x.text("modelId"));
    if (!switched) return fail(switched.error());
    return Json(nullptr);
  });
}

}  // namespace

// The type selects the managed object and the text is the key it is known by, so each pair must
// stay matched.
void register_command_state(ipc::Dispatcher& d) {
  d.add_state<AudioRecordingManager>("audioRecordingManager");
  d.add_state<platform::AudioDevices>("audioDevices");
  d.add_state<managers::model::ModelManager>("modelManager");
  d.add_state<transcription::TranscriptionManager>("transcriptionManager");
}

Result<void> register_builtin_commands(ipc::Dispatcher& d, app::AppHooks hooks) {
  // Comes first so that the managers can be resolved by the time a handler naming them is added.
  register_command_state(d);
  // Only the application commands use the hooks, so they are moved in here and must not be read
  // afterwards.
  if (auto r = app::register_app_commands(d, std::move(hooks)); !r) return r;
  if (auto r = register_audio(d); !r) return r;
  return register_models(d);
}

}  // namespace murvelle::commands
