// Generated from src/ipc/types.json by src/ipc/gen_commands.py; do not edit.
// Regenerate: /usr/bin/python3 src/ipc/gen_commands.py src/ipc/commands.json src/ipc/types.json \
//   --types-ts ui/src/shared/generated/types.ts

export interface HistoryEntry {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt: string | null;
  source: string;
  post_process_requested: boolean;
}

export type HistoryUpdatePayload =
  | { action: "added"; entry: HistoryEntry; }
  | { action: "updated"; entry: HistoryEntry; }
  | { action: "deleted"; id: number; }
  | { action: "toggled"; id: number; };

/**
 * Live transcription snapshot emitted to the overlay during a streaming run.
 * `committed` is the append-only, flicker-free prefix; `tentative` is the
 * volatile suffix the model may still rewrite.
 */
export interface StreamTextEvent {
  committed: string;
  tentative: string;
}

/**
 * Emitted to switch the streaming overlay to a working spinner.
 */
export interface StreamPhaseEvent {
  phase: StreamPhase;
  /**
   * Present only when `phase` is `Working`.
   */
  kind?: StreamWorkKind | null;
}

/**
 * Phase of the streaming overlay card, emitted to drive its UI state.
 */
export type StreamPhase =
  | "listening"
  | "working";

/**
 * Semantic kind of "working" phase, used to localize the spinner label.
 */
export type StreamWorkKind =
  | "transcribing"
  | "polishing";

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

export interface LLMPrompt {
  id: string;
  name: string;
  prompt: string;
}

export type TranscribeAcceleratorSetting =
  | "auto"
  | "cpu"
  | "gpu";

export type OrtAcceleratorSetting =
  | "auto"
  | "cpu"
  | "cuda"
  | "directml"
  | "rocm";

export type LogLevel =
  | "trace"
  | "debug"
  | "info"
  | "warn"
  | "error";

export type ModelUnloadTimeout =
  | "never"
  | "immediately"
  | "min2"
  | "min5"
  | "min10"
  | "min15"
  | "hour1"
  | "sec15";

/**
 * Where a model comes from and how it is obtained — the routing discriminant
 * for downloading and on-disk resolution.
 */
export type ModelSource =
  | { Url: { url: string; sha256: string | null; } }
  | { HuggingFace: { repo_id: string; revision: string; } }
  | "Local";

export type EngineType =
  | "TranscribeCpp"
  | "Parakeet"
  | "Moonshine"
  | "MoonshineStreaming"
  | "SenseVoice"
  | "GigaAM"
  | "Canary"
  | "Cohere";

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  source: ModelSource;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: EngineType;
  accuracy_score: number;
  speed_score: number;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  supports_language_selection: boolean;
  is_custom: boolean;
  supports_streaming: boolean;
  supports_language_detection: boolean;
  runnable: boolean;
}

/**
 * The whole record falls back field by field: any key missing from a stored
 * settings object, including keys added in later versions, takes its value
 * from the defaults that `get_default_settings` returns, so a partial store
 * can never fail the whole load. Field-level defaults take precedence where a
 * field declares one.
 */
export interface AppSettings {
  /**
   * Internal settings schema marker for one-time migrations. Fresh installs
   * start at the current version; existing stores missing this key are
   * treated as version 0 and migrated forward.
   */
  settings_schema_version?: number;
  /**
   * Defaults to empty on partial stores; the load path merges in the
   * default bindings for any missing keys before the settings are used.
   */
  bindings?: Record<string, ShortcutBinding>;
  push_to_talk?: boolean;
  audio_feedback?: boolean;
  audio_feedback_volume?: number;
  sound_theme?: SoundTheme;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  show_whats_new_on_update?: boolean;
  /**
   * The app version whose What's New the user has already seen. Fresh installs
   * default to the current version (nothing is "new" to them). Existing users
   * upgrading from before this key existed are blanked by the migration so they
   * see the current release's notes — see `apply_settings_migrations`.
   */
  whats_new_last_seen_version?: string;
  selected_model?: string;
  onboarding_completed?: boolean;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  /**
   * Which input channel to use on the selected microphone device.
   * None means "average all channels" (original behavior).
   */
  selected_channel?: number | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: OverlayPosition;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: RecordingRetentionPeriod;
  paste_method?: PasteMethod;
  clipboard_handling?: ClipboardHandling;
  auto_submit?: boolean;
  auto_submit_key?: AutoSubmitKey;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: SecretMap;
  post_process_models?: Record<string, string>;
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  theme?: Theme;
  experimental_enabled?: boolean;
  lazy_stream_close?: boolean;
  keyboard_implementation?: KeyboardImplementation;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  transcription_source?: TranscriptionSource;
  api_key?: string;
  api_endpoint?: string;
  api_model?: string;
  api_prompt?: string;
  llm_configs?: LlmConfig[];
  paste_delay_after_ms?: number;
  /**
   * Debug-gated ("beta") receipt-sequenced paste: restore the clipboard only
   * after the target app actually reads the transcript, instead of after a
   * fixed delay. See `paste_tx`. macOS and Windows only.
   */
  reliable_paste?: boolean;
  typing_tool?: TypingTool;
  external_script_path?: string | null;
  filler_word_removal_enabled?: boolean;
  custom_filler_words?: string[] | null;
  transcribe_accelerator?: TranscribeAcceleratorSetting;
  ort_accelerator?: OrtAcceleratorSetting;
  /**
   * Stable device selector of the speech library's compute back end: its
   * `device_id` when it has one, else the device's name; never the process-local
   * index of the device registry.
   */
  transcribe_gpu_device?: string | null;
  extra_recording_buffer_ms?: number;
  vad_enabled?: boolean;
  /**
   * Which recording overlay to show: None / Minimal / Live. Streaming mode is
   * not gated on this — that follows model capability. Migrated from the old
   * `overlay_position` (position `none` → style `None`).
   */
  overlay_style?: OverlayStyle;
}

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
}

export type SoundTheme =
  | "marimba"
  | "pop"
  | "custom";

export type OverlayPosition =
  | "top"
  | "bottom";

/**
 * Which recording overlay to display. `Minimal` and `Live` share one base
 * (the pill); `Live` grows into the panel that shows live transcription text.
 * `None` hides the overlay entirely. Decoupled from whether the model runs in
 * streaming mode (that is driven purely by model capability).
 */
export type OverlayStyle =
  | "none"
  | "minimal"
  | "live";

export type RecordingRetentionPeriod =
  | "never"
  | "preserve_limit"
  | "days3"
  | "weeks2"
  | "months3";

export type PasteMethod =
  | "ctrl_v"
  | "direct"
  | "none"
  | "shift_insert"
  | "ctrl_shift_v"
  | "external_script";

export type ClipboardHandling =
  | "dont_modify"
  | "copy_to_clipboard";

export type AutoSubmitKey =
  | "enter"
  | "ctrl_enter"
  | "cmd_enter";

/**
 * UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`
 * and `Dark` force one of the two palettes.
 */
export type Theme =
  | "system"
  | "light"
  | "dark";

export type KeyboardImplementation =
  | "shell_shortcuts"
  | "tovik_keys";

export type TypingTool =
  | "auto"
  | "wtype"
  | "kwtype"
  | "dotool"
  | "ydotool"
  | "xdotool";

export interface PostProcessProvider {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit?: boolean;
  models_endpoint?: string | null;
  supports_structured_output?: boolean;
}

export type SecretMap = Record<string, string>;

/**
 * Configuration for a single LLM API endpoint for transcription
 */
export interface LlmConfig {
  id: string;
  name: string;
  provider_type?: LlmProviderType;
  endpoint: string;
  api_key: string;
  model: string;
  prompt: string;
  keywords?: string;
  enabled?: boolean;
}

/**
 * Provider type for LLM API transcription
 */
export type LlmProviderType =
  | "gemini"
  | "gemini_live"
  | "groq"
  | "whisper"
  | "elevenlabs"
  | "deepgram"
  | "assemblyai"
  | "custom";

export type TranscriptionSource =
  | "local"
  | "api";

export type PermissionAccess =
  | "allowed"
  | "denied"
  | "unknown";

export interface WindowsMicrophonePermissionStatus {
  supported: boolean;
  overall_access: PermissionAccess;
  device_access: PermissionAccess;
  app_access: PermissionAccess;
  desktop_app_access: PermissionAccess;
}

export interface PaginatedHistory {
  entries: HistoryEntry[];
  has_more: boolean;
}

export interface ImplementationChangeResult {
  success: boolean;
  reset_bindings: string[];
}

export interface GpuDeviceOption {
  id: string;
  name: string;
  total_vram_mb: number;
}

export interface AvailableAccelerators {
  transcribe: string[];
  ort: string[];
  gpu_devices: GpuDeviceOption[];
}

export interface SecureInputStatus {
  enabled: boolean;
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  fallback_active: boolean;
  covered_bindings: string[];
  degraded_bindings: string[];
  uncovered_bindings: string[];
  recorder_blocked: boolean;
}

export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

export interface CustomSounds {
  start: boolean;
  stop: boolean;
}

export interface ModelLoadStatus {
  is_loaded: boolean;
  current_model: string | null;
}

// Typed events: page-side property name, event name and payload.
export interface TypedEvents {
  historyUpdatePayload: { name: "history-update-payload"; payload: HistoryUpdatePayload };
  streamTextEvent: { name: "stream-text-event"; payload: StreamTextEvent };
  streamPhaseEvent: { name: "stream-phase-event"; payload: StreamPhaseEvent };
}
export const typedEventNames = {
  historyUpdatePayload: "history-update-payload",
  streamTextEvent: "stream-text-event",
  streamPhaseEvent: "stream-phase-event",
} as const;
