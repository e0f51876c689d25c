/*
 * Turns one decoded argument into one changed settings field and, where the change must show at
 * once, applies it to the running program. A setter first settles its value: enum names go through
 * parse_or, which falls back, and floating-point numbers through non_finite, which refuses. The
 * value is written by store, and the helper then() runs the follow-up only after a successful
 * save, so windows, tray, overlay and flags do not get ahead of the record. The accelerator
 * setters use that follow-up to mark the transcription manager. The commands that query or unload
 * a model skip the settings and talk to the manager directly.
 */
#include "commands/settings/settings_commands.hpp"

#include <cmath>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "autostart/autostart.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "tray/window.hpp"
#include "managers/audio/mic_level.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "overlay/overlay.hpp"
#include "settings/json_read.hpp"
#include "settings/settings_store.hpp"
#include "tray/tray.hpp"
#include "utils/text.hpp"

namespace murvelle::commands::settings_commands {
namespace {

using Json = nlohmann::ordered_json;
using settings::AppSettings;

// Stores one change; the reply is null or the save's failure text.
Reply store(platform::Shell& app, const std::function<void(AppSettings&)>& change) {
  // The setters pass lambdas that capture their parameters by reference, so the change has to run
  // before update_settings returns and must not be kept for later.
  auto saved = settings::update_settings(app, change);
  if (!saved) return tl::unexpected(saved.error());
  return Json(nullptr);
}

// The follow-ups apply a stored change; a failed save stored none.
Reply then(Reply saved, const std::function<void()>& follow_up) {
  // Tests whether the save succeeded, not the JSON inside, so store's null reply still runs the
  // follow-up. The follow-up returns nothing, so it cannot turn a saved change into a failure
  // reply.
  if (saved) follow_up();
  return saved;
}

// One event name serves several fields, told apart by "setting": switching start_hidden on sends
// {"setting":"start_hidden","value":true}. The field name is plain text, so a misspelt one still
// compiles but no longer matches what listeners look for.
void announce(platform::Shell& app, std::string_view setting, Json value) {
  Json payload;
  payload["setting"] = setting;
  payload["value"] = std::move(value);
  app.emit(kSettingsChangedEvent, payload);
}

template <auto Field>
Reply store_bool(platform::Shell& app, bool enabled) {
  return store(app, [&](AppSettings& s) { s.*Field = enabled; });
}

// Exact, case-sensitive names; anything else is the fallback with a warning.
template <class E>
E parse_or(std::string_view text, E fallback, std::string_view warning_subject,
           std::string_view fallback_name) {
  // from_name gives an empty result for text that is no known name, so the dereference happens
  // only on a match.
  if (auto value = settings::from_name<E>(text)) return *value;
  logging::warn(kLogTarget, "Invalid {} '{}', defaulting to {}", warning_subject, text, fallback_name);
  return fallback;
}

template <class E>
E parse_or(std::string_view text, E fallback, std::string_view warning_subject) {
  return parse_or(text, fallback, warning_subject, settings::to_string(fallback));
}

// A number the settings file cannot hold (JSON has no infinities) is refused like any other
// invalid argument; the argument reader already refuses it for the web UI's calls.
template <class F>
std::optional<std::string> non_finite(F value, std::string_view key, std::string_view command) {
  if (std::isfinite(value)) return std::nullopt;
  // NaN is tested first because it compares false with 0 and would otherwise be described as inf.
  // Negative infinity becomes "floating point `-inf`", positive infinity "floating point `inf`".
  const std::string found = std::isnan(value) ? "floating point `NaN`"
                            : fmt::format("floating point `{}inf`", value < 0 ? "-" : "");
  // The size of F picks the wording: a float has 4 bytes and asks for "a finite f32", a double for
  // "a finite f64".
  return ipc::invalid_args(
      key, command, settings::invalid_value(found, sizeof(F) == 4 ? "a finite f32" : "a finite f64"));
}

void mark_reload(TranscriptionManager* manager) {
  if (manager) manager->set_needs_reload(true);
}

}  // namespace

Reply change_ptt_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::push_to_talk>(app, enabled);
}
Reply change_audio_feedback_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::audio_feedback>(app, enabled);
}

// The names given to non_finite go into the refusal text, so they have to match the argument key
// and command name in the registration table.
Reply change_audio_feedback_volume_setting(platform::Shell& app, float volume) {
  if (auto refused = non_finite(volume, "volume", "change_audio_feedback_volume_setting"))
    return tl::unexpected(*refused);
  return store(app, [&](AppSettings& s) { s.audio_feedback_volume = volume; });
}

// An unknown name is no error for the caller: Marimba is stored, a successful save still replies
// null, and only the log tells the difference. The other setters that use parse_or behave the same
// way with their own fallbacks.
Reply change_sound_theme_setting(platform::Shell& app, const std::string& theme) {
  const auto value = parse_or(theme, settings::SoundTheme::Marimba, "sound theme");
  return store(app, [&](AppSettings& s) { s.sound_theme = value; });
}

Reply change_theme_setting(platform::Shell& app, const std::string& theme) {
  const auto value = parse_or(theme, settings::Theme::System, "theme");
  return then(store(app, [&](AppSettings& s) { s.theme = value; }), [&] {
    // Uses the parsed value, so an unknown name such as "purple" stores System, applies System and
    // emits System's name, not the text received.
    window::apply_window_theme(app, value);
    app.emit(kThemeChangedEvent, Json(settings::to_string(value)));
  });
}

Reply change_start_hidden_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::start_hidden>(app, enabled),
              [&] { announce(app, "start_hidden", enabled); });
}

Reply change_autostart_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::autostart_enabled>(app, enabled), [&] {
    autostart::apply_autostart(app, enabled);
    announce(app, "autostart_enabled", enabled);
  });
}

Reply change_translate_to_english_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::translate_to_english>(app, enabled);
}

Reply change_selected_language_setting(platform::Shell& app, const std::string& language) {
  return store(app, [&](AppSettings& s) { s.selected_language = language; });
}

Reply change_overlay_position_setting(platform::Shell& app, const std::string& position) {
  // The reader takes "none" (the old hidden overlay) as bottom.
  const auto value = parse_or(position, settings::OverlayPosition::Bottom, "overlay position");
  // update_overlay_position gets only the shell, not the new position, so the record must already
  // hold it.
  return then(store(app, [&](AppSettings& s) { s.overlay_position = value; }),
              [&] { overlay::update_overlay_position(app); });
}

Reply change_overlay_style_setting(platform::Shell& app, const std::string& style) {
  // Not the record's default (live): an unknown style is taken as the plainest visible one.
  const auto value = parse_or(style, settings::OverlayStyle::Minimal, "overlay style");
  return then(store(app, [&](AppSettings& s) { s.overlay_style = value; }), [&] {
    // The flag is set before the overlay refresh. None gives false; every other style gives true,
    // including an unknown name, which was turned into Minimal above.
    managers::audio::overlay_enabled.store(value != settings::OverlayStyle::None);
    overlay::update_overlay_position(app);
  });
}

Reply change_debug_mode_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::debug_mode>(app, enabled), [&] {
    // Comes before the announcement, so a listener that reacts to the event finds the flag already
    // changed.
    logging::WEBVIEW_LOG_ENABLED.store(enabled);
    announce(app, "debug_mode", enabled);
  });
}

Reply change_word_correction_threshold_setting(platform::Shell& app, double threshold) {
  // The limit is that of a double: 1e300 passes here, though as a 32-bit volume it would be
  // infinite and refused.
  if (auto refused = non_finite(threshold, "threshold", "change_word_correction_threshold_setting"))
    return tl::unexpected(*refused);
  return store(app, [&](AppSettings& s) { s.word_correction_threshold = threshold; });
}

// The three millisecond setters take the full unsigned 64-bit range and apply no upper bound; 0 is
// accepted.
Reply change_extra_recording_buffer_setting(platform::Shell& app, uint64_t ms) {
  return store(app, [&](AppSettings& s) { s.extra_recording_buffer_ms = ms; });
}
Reply change_paste_delay_ms_setting(platform::Shell& app, uint64_t ms) {
  return store(app, [&](AppSettings& s) { s.paste_delay_ms = ms; });
}
Reply change_paste_delay_after_ms_setting(platform::Shell& app, uint64_t ms) {
  return store(app, [&](AppSettings& s) { s.paste_delay_after_ms = ms; });
}
Reply change_reliable_paste_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::reliable_paste>(app, enabled);
}

Reply change_paste_method_setting(platform::Shell& app, const std::string& method) {
  const auto value = parse_or(method, settings::PasteMethod::CtrlV, "paste method");
  return store(app, [&](AppSettings& s) { s.paste_method = value; });
}

// Returns bare JSON instead of a Reply because it has no failure to report; the registration wraps
// it. array() keeps the single name a list.
nlohmann::ordered_json get_available_typing_tools() { return Json::array({"auto"}); }

Reply change_typing_tool_setting(platform::Shell& app, const std::string& tool) {
  const auto value = parse_or(tool, settings::TypingTool::Auto, "typing tool");
  return store(app, [&](AppSettings& s) { s.typing_tool = value; });
}

Reply change_external_script_path_setting(platform::Shell& app, const std::optional<std::string>& path) {
  return store(app, [&](AppSettings& s) { s.external_script_path = path; });
}

Reply change_clipboard_handling_setting(platform::Shell& app, const std::string& handling) {
  const auto value = parse_or(handling, settings::ClipboardHandling::DontModify, "clipboard handling");
  return store(app, [&](AppSettings& s) { s.clipboard_handling = value; });
}

Reply change_auto_submit_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::auto_submit>(app, enabled);
}

Reply change_auto_submit_key_setting(platform::Shell& app, const std::string& key) {
  const auto value = parse_or(key, settings::AutoSubmitKey::Enter, "auto submit key");
  return store(app, [&](AppSettings& s) { s.auto_submit_key = value; });
}

Reply change_experimental_enabled_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::experimental_enabled>(app, enabled);
}
Reply change_mute_while_recording_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::mute_while_recording>(app, enabled);
}
Reply change_append_trailing_space_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::append_trailing_space>(app, enabled);
}
Reply change_lazy_stream_close_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::lazy_stream_close>(app, enabled);
}
Reply change_vad_enabled_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::vad_enabled>(app, enabled);
}
Reply change_filler_word_removal_enabled_setting(platform::Shell& app, bool enabled) {
  return store_bool<&AppSettings::filler_word_removal_enabled>(app, enabled);
}

Reply change_app_language_setting(platform::Shell& app, const std::string& language) {
  // refresh_tray receives no language, only the shell, so the new one has to be in the record
  // before it runs.
  return then(store(app, [&](AppSettings& s) { s.app_language = language; }),
              [&] { tray::refresh_tray(app); });
}

Reply change_update_checks_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::update_checks_enabled>(app, enabled),
              [&] { announce(app, "update_checks_enabled", enabled); });
}

Reply change_show_whats_new_on_update_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::show_whats_new_on_update>(app, enabled),
              [&] { announce(app, "show_whats_new_on_update", enabled); });
}

Reply change_whats_new_last_seen_version_setting(platform::Shell& app, const std::string& version) {
  // Trimmed once, before both uses, so the record and the event carry the same text: " 1.2.0 "
  // becomes "1.2.0", and text of white space only becomes empty.
  const std::string trimmed(utils::trim_unicode(version));
  return then(store(app, [&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; }),
              [&] { announce(app, "whats_new_last_seen_version", trimmed); });
}

Reply change_show_tray_icon_setting(platform::Shell& app, bool enabled) {
  return then(store_bool<&AppSettings::show_tray_icon>(app, enabled),
              [&] { window::set_tray_visibility(app, enabled); });
}

// --- Accelerators ---------------------------------------------------------------------------

Reply change_transcribe_accelerator_setting(platform::Shell& app, TranscriptionManager* manager,
                                            settings::TranscribeAcceleratorSetting accelerator) {
  // The old value is not compared, so choosing the current accelerator again still marks the
  // manager for a reload.
  return then(store(app, [&](AppSettings& s) { s.transcribe_accelerator = accelerator; }),
              [&] { mark_reload(manager); });
}

Reply change_ort_accelerator_setting(platform::Shell& app, TranscriptionManager* manager,
                                     settings::OrtAcceleratorSetting accelerator) {
  return then(store(app, [&](AppSettings& s) { s.ort_accelerator = accelerator; }),
              [&] { mark_reload(manager); });
}

Reply change_transcribe_gpu_device(platform::Shell& app, TranscriptionManager* manager,
                                   const std::optional<std::string>& device) {
  return then(store(app, [&](AppSettings& s) { s.transcribe_gpu_device = device; }),
              [&] { mark_reload(manager); });
}

Reply get_available_accelerators(transcription::LibraryPtr library) {
  // With a library the question is handed on whole, pointer included; the code below runs only for
  // a null pointer.
  if (library) return transcription::get_available_accelerators(std::move(library));
  transcription::AvailableAccelerators answer;
  // Under detected arm64 emulation only "cpu" is offered; otherwise "auto", "cpu" and "gpu" stay
  // selectable even without a library.
  answer.transcribe = transcription::arm64_emulation_detected()
                          ? std::vector<std::string>{"cpu"}
                          : std::vector<std::string>{"auto", "cpu", "gpu"};
  answer.ort = {"cpu"};
  return transcription::to_json(answer);
}

// --- Model runtime --------------------------------------------------------------------------

Reply set_model_unload_timeout(platform::Shell& app, settings::ModelUnloadTimeout timeout) {
  return store(app, [&](AppSettings& s) { s.model_unload_timeout = timeout; });
}

Reply get_model_load_status(const TranscriptionManager& manager) {
  // Two readings, one lock each: a load in between may make them disagree once.
  const bool loaded = manager.is_model_loaded();
  const auto current = manager.get_current_model();
  Json status;
  status["is_loaded"] = loaded;
  // Both branches are made Json because the conditional operator needs one common type. With no
  // model the field is present and null, not left out.
  status["current_model"] = current ? Json(*current) : Json(nullptr);
  return status;
}

// Takes a reference, so the caller must already have a registered manager. Nothing is saved here,
// so there is no save failure to reply.
Reply unload_model_manually(TranscriptionManager& manager) {
  manager.unload_model();
  return Json(nullptr);
}

}  // namespace murvelle::commands::settings_commands
