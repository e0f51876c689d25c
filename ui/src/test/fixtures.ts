// Small records the tests build on.
import type { AppSettings, ModelInfo, ShortcutBinding } from "../shared/types";

export function binding(id: string, current: string): ShortcutBinding {
  return { id, name: `${id} name`, description: `${id} description`, default_binding: "ctrl+space", current_binding: current };
}

export function settingsRecord(over: Partial<AppSettings> = {}): AppSettings {
  return {
    bindings: { transcribe: binding("transcribe", "ctrl+space"), cancel: binding("cancel", "escape") },
    push_to_talk: false,
    audio_feedback: true,
    selected_model: "",
    onboarding_completed: true,
    selected_microphone: null,
    clamshell_microphone: null,
    selected_output_device: null,
    debug_mode: false,
    post_process_enabled: false,
    transcription_source: "local",
    theme: "system",
    app_language: "en",
    overlay_position: "bottom",
    keyboard_implementation: "shell_shortcuts",
    llm_configs: [],
    ...over,
  };
}

export function model(id: string, over: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id,
    name: `Model ${id}`,
    description: `About ${id}`,
    filename: `${id}.onnx`,
    source: "Local",
    size_mb: 120,
    is_downloaded: false,
    is_downloading: false,
    partial_size: 0,
    is_directory: false,
    engine_type: "Parakeet",
    accuracy_score: 0.8,
    speed_score: 0.7,
    supports_translation: false,
    is_recommended: false,
    supported_languages: ["en"],
    supports_language_selection: false,
    is_custom: false,
    supports_streaming: false,
    supports_language_detection: false,
    runnable: true,
    ...over,
  };
}

export const ok = <T>(data: T) => data;
