// The settings commands on the dispatcher, by manifest name and argument key.
#include <utility>
#include <vector>

#include "commands/settings/settings_commands.hpp"
#include "commands/settings/transcription_config_commands.hpp"
#include "ipc/dispatcher.hpp"

namespace murvelle::commands {
namespace {

namespace sc = settings_commands;
using ipc::Args;
using platform::Json;
using platform::Shell;
using Window = const std::string&;
using transcription::TranscriptionManager;

using BoolSetter = sc::Reply (*)(Shell&, bool);
using TextSetter = sc::Reply (*)(Shell&, const std::string&);
using MsSetter = sc::Reply (*)(Shell&, uint64_t);

// Wraps a setter that takes one bool into a handler. The function pointer is captured by value, so
// the handler stays usable after registration: flag(sc::change_ptt_setting) called with enabled
// true runs change_ptt_setting(app, true). The window argument is ignored.
ipc::Handler flag(BoolSetter setter) {
  // The key is fixed, so a command can go through flag only if its bool argument is called
  // "enabled".
  return [setter](Shell& app, Window, const Args& x) { return setter(app, x.flag("enabled")); };
}
// Text commands differ in their argument name, so the key comes from the table entry: "theme" for
// change_theme_setting, "language" for change_app_language_setting.
ipc::Handler text(TextSetter setter, std::string key) {
  // The key is moved into the closure and owned there, because it is read again on later calls,
  // after registration has returned. Capturing it by reference would leave it dangling.
  return [setter, key = std::move(key)](Shell& app, Window, const Args& x) { return setter(app, x.text(key)); };
}
// Serves the three delay and buffer commands, whose argument is "ms", read as an unsigned 64-bit
// number.
ipc::Handler millis(MsSetter setter) {
  return [setter](Shell& app, Window, const Args& x) { return setter(app, x.get<uint64_t>("ms")); };
}

// The dispatcher has checked that the state is registered for commands that name it.
TranscriptionManager& manager(Shell& app) { return *app.try_state<TranscriptionManager>(); }

}  // namespace

// Fills a table of names and handlers, then hands them to the dispatcher in table order. The
// handlers run later, so nothing in them may refer to this call's locals; the two that need hooks
// hold copies. Command names and argument keys are texts of their own: renaming a C++ function
// leaves the interface as it is, while editing a text here changes it.
Result<void> register_settings_commands(ipc::Dispatcher& d, sc::PostProcessHooks hooks) {
  d.add_state<TranscriptionManager>("transcriptionManager");
  // The names are views of string literals, which live as long as the program. Building the vector
  // from a braced list copies the handlers, so whatever a closure captures must be copyable.
  std::vector<std::pair<std::string_view, ipc::Handler>> table{
      {"change_ptt_setting", flag(sc::change_ptt_setting)},
      {"change_audio_feedback_setting", flag(sc::change_audio_feedback_setting)},
      {"change_audio_feedback_volume_setting",
       [](Shell& app, Window, const Args& x) {
         // Written out because no helper above reads a float. The key has to equal the "volume"
         // that the setter puts in its refusal text.
         return sc::change_audio_feedback_volume_setting(app, x.get<float>("volume"));
       }},
      {"change_sound_theme_setting", text(sc::change_sound_theme_setting, "theme")},
      {"change_theme_setting", text(sc::change_theme_setting, "theme")},
      {"change_start_hidden_setting", flag(sc::change_start_hidden_setting)},
      {"change_autostart_setting", flag(sc::change_autostart_setting)},
      {"change_translate_to_english_setting", flag(sc::change_translate_to_english_setting)},
      {"change_selected_language_setting", text(sc::change_selected_language_setting, "language")},
      {"change_overlay_position_setting", text(sc::change_overlay_position_setting, "position")},
      {"change_overlay_style_setting", text(sc::change_overlay_style_setting, "style")},
      {"change_debug_mode_setting", flag(sc::change_debug_mode_setting)},
      {"change_word_correction_threshold_setting",
       [](Shell& app, Window, const Args& x) {
         // Read at double width to match the setter, so a number too large for a float, such as
         // 1e300, still arrives finite.
         return sc::change_word_correction_threshold_setting(app, x.get<double>("threshold"));
       }},
      {"change_extra_recording_buffer_setting", millis(sc::change_extra_recording_buffer_setting)},
      {"change_paste_delay_ms_setting", millis(sc::change_paste_delay_ms_setting)},
      {"change_paste_delay_after_ms_setting", millis(sc::change_paste_delay_after_ms_setting)},
      {"change_reliable_paste_setting", flag(sc::change_reliable_paste_setting)},
      {"change_paste_method_setting", text(sc::change_paste_method_setting, "method")},
      {"get_available_typing_tools",
       [](Shell&, Window, const Args&) -> Result<Json> { return sc::get_available_typing_tools(); }},
      {"change_typing_tool_setting", text(sc::change_typing_tool_setting, "tool")},
      {"change_external_script_path_setting",
       [](Shell& app, Window, const Args& x) {
         return sc::change_external_script_path_setting(app, x.get_optional<std::string>("path"));
       }},
      {"change_clipboard_handling_setting", text(sc::change_clipboard_handling_setting, "handling")},
      {"change_auto_submit_setting", flag(sc::change_auto_submit_setting)},
      {"change_auto_submit_key_setting", text(sc::change_auto_submit_key_setting, "key")},
      {"change_experimental_enabled_setting", flag(sc::change_experimental_enabled_setting)},
      {"change_mute_while_recording_setting", flag(sc::change_mute_while_recording_setting)},
      {"change_append_trailing_space_setting", flag(sc::change_append_trailing_space_setting)},
      {"change_lazy_stream_close_setting", flag(sc::change_lazy_stream_close_setting)},
      {"change_vad_enabled_setting", flag(sc::change_vad_enabled_setting)},
      {"change_filler_word_removal_enabled_setting", flag(sc::change_filler_word_removal_enabled_setting)},
      {"change_app_language_setting", text(sc::change_app_language_setting, "language")},
      {"change_update_checks_setting", flag(sc::change_update_checks_setting)},
      {"change_show_whats_new_on_update_setting", flag(sc::change_show_whats_new_on_update_setting)},
      {"change_whats_new_last_seen_version_setting",
       text(sc::change_whats_new_last_seen_version_setting, "version")},
      {"change_show_tray_icon_setting", flag(sc::change_show_tray_icon_setting)},

      {"change_transcribe_accelerator_setting",
       [](Shell& app, Window, const Args& x) {
         // The pointer may be null and is passed on as such, unlike manager(), which dereferences:
         // the choice can be saved before a manager exists. The temporary returned by try_state
         // lives until the setter has returned, so the raw pointer taken from it is used only
         // while that temporary is there.
         return sc::change_transcribe_accelerator_setting(
             app, app.try_state<TranscriptionManager>().get(),
             x.get<settings::TranscribeAcceleratorSetting>("accelerator"));
       }},
      {"change_ort_accelerator_setting",
       [](Shell& app, Window, const Args& x) {
         return sc::change_ort_accelerator_setting(app, app.try_state<TranscriptionManager>().get(),
                                                   x.get<settings::OrtAcceleratorSetting>("accelerator"));
       }},
      {"change_transcribe_gpu_device",
       [](Shell& app, Window, const Args& x) {
         return sc::change_transcribe_gpu_device(app, app.try_state<TranscriptionManager>().get(),
                                                 x.get_optional<std::string>("device"));
       }},
      {"get_available_accelerators",
       [](Shell& app, Window, const Args&) {
         // A null library is a valid argument here; the command then answers with its short fixed
         // lists.
         return sc::get_available_accelerators(app.try_state<transcription::TranscribeLibrary>());
       }},

      {"set_model_unload_timeout",
       [](Shell& app, Window, const Args& x) {
         return sc::set_model_unload_timeout(app, x.get<settings::ModelUnloadTimeout>("timeout"));
       }},
      {"get_model_load_status",
       [](Shell& app, Window, const Args&) { return sc::get_model_load_status(manager(app)); }},
      {"unload_model_manually",
       [](Shell& app, Window, const Args&) { return sc::unload_model_manually(manager(app)); }},

      {"change_post_process_enabled_setting",
       [hooks](Shell& app, Window, const Args& x) {
         // hooks is captured by value because it is a parameter of the registering function and
         // gone when the command runs. The fetch_post_process_models entry holds a second copy.
         return sc::change_post_process_enabled_setting(app, hooks, x.flag("enabled"));
       }},
      {"change_post_process_base_url_setting",
       [](Shell& app, Window, const Args& x) {
         // Both arguments are texts, so the compiler would accept them swapped: the provider id
         // goes first and the new value second, as in the two entries below.
         return sc::change_post_process_base_url_setting(app, x.text("providerId"), x.text("baseUrl"));
       }},
      {"change_post_process_api_key_setting",
       [](Shell& app, Window, const Args& x) {
         // The header's rule that this key is never logged holds for this handler too, so keep the
         // argument out of any message added here.
         return sc::change_post_process_api_key_setting(app, x.text("providerId"), x.text("apiKey"));
       }},
      {"change_post_process_model_setting",
       [](Shell& app, Window, const Args& x) {
         return sc::change_post_process_model_setting(app, x.text("providerId"), x.text("model"));
       }},
      {"set_post_process_provider", text(sc::set_post_process_provider, "providerId")},
      {"fetch_post_process_models",
       [hooks](Shell& app, Window, const Args& x) {
         return sc::fetch_post_process_models(app, hooks, x.text("providerId"));
       }},
      {"add_post_process_prompt",
       [](Shell& app, Window, const Args& x) {
         return sc::add_post_process_prompt(app, x.text("name"), x.text("prompt"));
       }},
      {"update_post_process_prompt",
       [](Shell& app, Window, const Args& x) {
         return sc::update_post_process_prompt(app, x.text("id"), x.text("name"), x.text("prompt"));
       }},
      {"delete_post_process_prompt", text(sc::delete_post_process_prompt, "id")},
      {"set_post_process_selected_prompt", text(sc::set_post_process_selected_prompt, "id")},
      {"update_custom_words",
       [](Shell& app, Window, const Args& x) {
         return sc::update_custom_words(app, x.get<std::vector<std::string>>("words"));
       }},

      // transcribe_file and get_file_transcription_entries belong to the dictation flow.
      {"change_transcription_source_setting", text(sc::change_transcription_source_setting, "source")},
      {"change_api_key_setting", text(sc::change_api_key_setting, "apiKey")},
      {"change_api_model_setting", text(sc::change_api_model_setting, "apiModel")},
      {"change_api_endpoint_setting", text(sc::change_api_endpoint_setting, "apiEndpoint")},
      {"change_api_prompt_setting", text(sc::change_api_prompt_setting, "apiPrompt")},
      {"add_llm_config",
       [](Shell& app, Window, const Args& x) {
         return sc::add_llm_config(app, x.get<settings::LlmConfig>("config"));
       }},
      {"update_llm_config",
       [](Shell& app, Window, const Args& x) {
         // No separate id is passed: whatever the command needs to find the entry has to be in the
         // config itself.
         return sc::update_llm_config(app, x.get<settings::LlmConfig>("config"));
       }},
      {"remove_llm_config", text(sc::remove_llm_config, "id")},
      {"reorder_llm_configs",
       [](Shell& app, Window, const Args& x) {
         return sc::reorder_llm_configs(app, x.get<std::vector<std::string>>("ids"));
       }},
  };
  // Handlers are moved out of the table, which is not used afterwards. The first name the
  // dispatcher refuses ends the loop and its error is returned; the names before it are not taken
  // back here, and the ones after it are not added.
  for (auto& [name, handler] : table)
    if (auto added = d.add(name, std::move(handler)); !added) return added;
  return {};
}

}  // namespace murvelle::commands
