#pragma once
// The persisted user settings: one record, loaded whole by every user and saved whole.
// Field order is declaration order: the order of the command-reply JSON and of the
// positional (array) form. The settings file holds the same keys sorted by byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/enums.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::settings {

// The program's own version; fresh settings have seen its what's-new notes.
std::string_view program_version();

// The default cloud transcription endpoint (OpenAI-compatible chat completions of the
// Gemini API), model and the prompt sent with the audio.
std::string default_api_endpoint();
inline constexpr std::string_view kDefaultApiModel = "gemini-2.0-flash";
inline constexpr std::string_view kDefaultApiPrompt =
    "Transcribe this audio. Return only the transcribed text without any additional commentary.";
inline constexpr uint32_t kSettingsSchemaVersion = 2;
inline constexpr size_t kSettingsFieldCount = 66;

// Scalar members start at their defaults; the collections and `app_language` are
// filled by get_default_settings (and by the decoder for absent keys).
struct AppSettings {
  uint32_t settings_schema_version = kSettingsSchemaVersion;
  BindingMap bindings;
  bool push_to_talk = true;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::Marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version{program_version()};
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Debug;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Min5;
  double word_correction_threshold = 0.18;
  uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  PasteMethod paste_method = PasteMethod::CtrlV;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  SecretMap post_process_api_keys;
  StringMap post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  Theme theme = Theme::System;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::TovikKeys;
  bool show_tray_icon = true;
  uint64_t paste_delay_ms = 60;
  TranscriptionSource transcription_source = TranscriptionSource::Api;
  std::string api_key;
  std::string api_endpoint = default_api_endpoint();
  std::string api_model{kDefaultApiModel};
  std::string api_prompt{kDefaultApiPrompt};
  std::vector<LlmConfig> llm_configs;
  uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::Auto;
  std::optional<std::string> transcribe_gpu_device;
  uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  OverlayStyle overlay_style = OverlayStyle::Live;

  // The value form (objects sorted by key; the volume widened to 64 bits; non-finite
  // floats as null). Secrets are written as they are held: sealing them is the saver's.
  nlohmann::json serialize() const;
  // The command-reply text: 66 members in declaration order, compact.
  std::string to_json_text() const;
  // From an object (absent keys take their defaults, `bindings` an empty map; unknown
  // keys skipped) or an array of the fields in order. The first bad value fails the
  // whole read with its message.
  static Result<AppSettings> deserialize(nlohmann::json value);
  // The one-line diagnostic text: a fixed subset of fields, every API key redacted.
  std::string debug_text(bool alternate = false) const;

  bool operator==(const AppSettings&) const = default;
};

// The record of a fresh install.
AppSettings get_default_settings();
inline AppSettings default_app_settings() { return get_default_settings(); }
// The user's first preferred interface language with "_" turned into "-"; "en" when
// there is none.
std::string default_app_language();
std::vector<LLMPrompt> default_post_process_prompts();
// The three built-in bindings by id.
BindingMap default_bindings();

// The built-in post-processing providers, in list order, and the two maps with an empty
// entry per built-in id.
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
StringMap default_post_process_models();
// Brings stored settings in line with the built-in providers: appends the missing ones,
// aligns `supports_structured_output` of the present ones, adds missing map entries.
// True when anything changed.
bool ensure_post_process_defaults(AppSettings& settings);

}  // namespace murvelle::settings
