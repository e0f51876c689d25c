#pragma once
// The settings commands of the web interface: the one-field setters, the accelerator
// choices and the model runtime commands. Each takes what it works on and its decoded
// arguments and returns the reply value or the failure text; none throws.
//
// Every setter changes its one field through settings::update_settings (so a setter and a
// writer on another thread never lose each other's change), saves on every call, then runs
// its follow-ups and events. A save that fails changes nothing (the store keeps its last
// saved record), so no follow-up or event runs, and the reply is the failure "Failed to
// save settings to disk: {}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/settings/post_process_commands.hpp"
#include "transcribe_library/transcribe_library.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::commands::settings_commands {

inline constexpr std::string_view kLogTarget = "murvelle_lib::shortcut";
inline constexpr const char* kSettingsChangedEvent = "settings-changed";
inline constexpr const char* kThemeChangedEvent = "theme-changed";

using Reply = Result<nlohmann::ordered_json>;
using transcription::TranscriptionManager;

// --- One-field setters (reply null) ---------------------------------------------------------
Reply change_ptt_setting(platform::Shell& app, bool enabled);
Reply change_audio_feedback_setting(platform::Shell& app, bool enabled);
// Any finite number; no clamping. A value that is not finite (1e300 at 32 bits) cannot be
// written as JSON and is refused as an invalid `volume`, as the argument reader does.
Reply change_audio_feedback_volume_setting(platform::Shell& app, float volume);
// Unknown names store the fallback and log a warning naming the text received.
Reply change_sound_theme_setting(platform::Shell& app, const std::string& theme);
// Applies the theme to the main window, then emits "theme-changed" with its name.
Reply change_theme_setting(platform::Shell& app, const std::string& theme);
Reply change_start_hidden_setting(platform::Shell& app, bool enabled);
// Writes or removes the launch-at-login entry, then emits "settings-changed".
Reply change_autostart_setting(platform::Shell& app, bool enabled);
Reply change_translate_to_english_setting(platform::Shell& app, bool enabled);
Reply change_selected_language_setting(platform::Shell& app, const std::string& language);
// "none" stores bottom without a warning.
Reply change_overlay_position_setting(platform::Shell& app, const std::string& position);
// Unknown names store minimal; sets the overlay-enabled flag.
Reply change_overlay_style_setting(platform::Shell& app, const std::string& style);
// Sets the web-view log flag, then emits "settings-changed".
Reply change_debug_mode_setting(platform::Shell& app, bool enabled);
// Any finite number; refused like the volume when it is not.
Reply change_word_correction_threshold_setting(platform::Shell& app, double threshold);
Reply change_extra_recording_buffer_setting(platform::Shell& app, uint64_t ms);
Reply change_paste_delay_ms_setting(platform::Shell& app, uint64_t ms);
Reply change_paste_delay_after_ms_setting(platform::Shell& app, uint64_t ms);
Reply change_reliable_paste_setting(platform::Shell& app, bool enabled);
Reply change_paste_method_setting(platform::Shell& app, const std::string& method);
// ["auto"]: the only typing tool offered, though every TypingTool name can be stored.
nlohmann::ordered_json get_available_typing_tools();
Reply change_typing_tool_setting(platform::Shell& app, const std::string& tool);
// None clears the field; the empty text is stored as a value.
Reply change_external_script_path_setting(platform::Shell& app, const std::optional<std::string>& path);
Reply change_clipboard_handling_setting(platform::Shell& app, const std::string& handling);
Reply change_auto_submit_setting(platform::Shell& app, bool enabled);
Reply change_auto_submit_key_setting(platform::Shell& app, const std::string& key);
Reply change_experimental_enabled_setting(platform::Shell& app, bool enabled);
Reply change_mute_while_recording_setting(platform::Shell& app, bool enabled);
Reply change_append_trailing_space_setting(platform::Shell& app, bool enabled);
Reply change_lazy_stream_close_setting(platform::Shell& app, bool enabled);
Reply change_vad_enabled_setting(platform::Shell& app, bool enabled);
Reply change_filler_word_removal_enabled_setting(platform::Shell& app, bool enabled);
// Requests a tray update so the menu follows the language.
Reply change_app_language_setting(platform::Shell& app, const std::string& language);
Reply change_update_checks_setting(platform::Shell& app, bool enabled);
Reply change_show_whats_new_on_update_setting(platform::Shell& app, bool enabled);
// Unicode white space is trimmed from both ends before storing and announcing.
Reply change_whats_new_last_seen_version_setting(platform::Shell& app, const std::string& version);
// Shows or hides the tray icon at once.
Reply change_show_tray_icon_setting(platform::Shell& app, bool enabled);

// --- Accelerators ---------------------------------------------------------------------------
// Each stores its field and marks the manager so the next model load reloads with it. No
// manager (none registered yet): nothing is loaded, so there is nothing to mark.
Reply change_transcribe_accelerator_setting(platform::Shell& app, TranscriptionManager* manager,
                                            settings::TranscribeAcceleratorSetting accelerator);
Reply change_ort_accelerator_setting(platform::Shell& app, TranscriptionManager* manager,
                                     settings::OrtAcceleratorSetting accelerator);
// Stored as received, unchecked; none means automatic choice.
Reply change_transcribe_gpu_device(platform::Shell& app, TranscriptionManager* manager,
                                   const std::optional<std::string>& device);
// {"transcribe","ort","gpu_devices"}. Blocking (device enumeration): run it on the pool.
// Without a speech library there are no GPU devices to offer.
Reply get_available_accelerators(transcription::LibraryPtr library);

// --- Model runtime --------------------------------------------------------------------------
// Stores the idle-unload time; the idle watcher reads it at its next check.
Reply set_model_unload_timeout(platform::Shell& app, settings::ModelUnloadTimeout timeout);
// {"is_loaded","current_model"}. Takes the manager's engine lock, which a load holds for
// its whole length: run it on the pool, never on the main thread.
Reply get_model_load_status(const TranscriptionManager& manager);
// Unloads now (also when nothing is loaded). Waits for the engine lock: run it on the pool.
Reply unload_model_manually(TranscriptionManager& manager);

}  // namespace murvelle::commands::settings_commands

namespace murvelle::ipc {
class Dispatcher;
}

namespace murvelle::commands {

// Binds every command above, and the post-processing and transcription configuration
// commands, to their manifest names and argument keys.
Result<void> register_settings_commands(ipc::Dispatcher& dispatcher,
                                        settings_commands::PostProcessHooks hooks = {});

}  // namespace murvelle::commands
