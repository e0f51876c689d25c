// The main window's mirror of the settings record: every control reads it and writes through
// it; a write shows at once and is taken back when the back end refuses it.
import { create } from "zustand";
import { callPlain, callWrapped, type CommandResult } from "../../shared/bindings";
import { listen } from "../../shared/shell";
import type { AppSettings, AudioDevice, BindingResponse, CustomSounds, LlmConfig } from "../../shared/types";

type Key = keyof AppSettings;

interface Writer {
  command: string;
  argument: string;
  // Turns the shown value into the one the command takes.
  send?: (value: unknown) => unknown;
}

const deviceName = (value: unknown) => (value === "Default" || value === null || value === undefined ? "default" : value);

// One command per stored field; the rest of the record is written elsewhere or not at all.
export const settingWriters: Partial<Record<Key, Writer>> = {
  always_on_microphone: { command: "update_microphone_mode", argument: "alwaysOn" },
  audio_feedback: { command: "change_audio_feedback_setting", argument: "enabled" },
  audio_feedback_volume: { command: "change_audio_feedback_volume_setting", argument: "volume" },
  sound_theme: { command: "change_sound_theme_setting", argument: "theme" },
  start_hidden: { command: "change_start_hidden_setting", argument: "enabled" },
  autostart_enabled: { command: "change_autostart_setting", argument: "enabled" },
  update_checks_enabled: { command: "change_update_checks_setting", argument: "enabled" },
  show_whats_new_on_update: { command: "change_show_whats_new_on_update_setting", argument: "enabled" },
  whats_new_last_seen_version: { command: "change_whats_new_last_seen_version_setting", argument: "version" },
  push_to_talk: { command: "change_ptt_setting", argument: "enabled" },
  selected_microphone: { command: "set_selected_microphone", argument: "deviceName", send: deviceName },
  selected_channel: { command: "set_selected_channel", argument: "channel", send: (v) => (v === undefined ? null : v) },
  clamshell_microphone: { command: "set_clamshell_microphone", argument: "deviceName", send: deviceName },
  selected_output_device: { command: "set_selected_output_device", argument: "deviceName", send: deviceName },
  recording_retention_period: { command: "update_recording_retention_period", argument: "period" },
  translate_to_english: { command: "change_translate_to_english_setting", argument: "enabled" },
  selected_language: { command: "change_selected_language_setting", argument: "language" },
  overlay_position: { command: "change_overlay_position_setting", argument: "position" },
  debug_mode: { command: "change_debug_mode_setting", argument: "enabled" },
  custom_words: { command: "update_custom_words", argument: "words" },
  word_correction_threshold: { command: "change_word_correction_threshold_setting", argument: "threshold" },
  paste_delay_ms: { command: "change_paste_delay_ms_setting", argument: "ms" },
  paste_delay_after_ms: { command: "change_paste_delay_after_ms_setting", argument: "ms" },
  reliable_paste: { command: "change_reliable_paste_setting", argument: "enabled" },
  paste_method: { command: "change_paste_method_setting", argument: "method" },
  typing_tool: { command: "change_typing_tool_setting", argument: "tool" },
  external_script_path: { command: "change_external_script_path_setting", argument: "path" },
  clipboard_handling: { command: "change_clipboard_handling_setting", argument: "handling" },
  auto_submit: { command: "change_auto_submit_setting", argument: "enabled" },
  auto_submit_key: { command: "change_auto_submit_key_setting", argument: "key" },
  history_limit: { command: "update_history_limit", argument: "limit" },
  post_process_enabled: { command: "change_post_process_enabled_setting", argument: "enabled" },
  post_process_selected_prompt_id: { command: "set_post_process_selected_prompt", argument: "id" },
  mute_while_recording: { command: "change_mute_while_recording_setting", argument: "enabled" },
  append_trailing_space: { command: "change_append_trailing_space_setting", argument: "enabled" },
  log_level: { command: "set_log_level", argument: "level" },
  app_language: { command: "change_app_language_setting", argument: "language" },
  theme: { command: "change_theme_setting", argument: "theme" },
  experimental_enabled: { command: "change_experimental_enabled_setting", argument: "enabled" },
  lazy_stream_close: { command: "change_lazy_stream_close_setting", argument: "enabled" },
  overlay_style: { command: "change_overlay_style_setting", argument: "style" },
  vad_enabled: { command: "change_vad_enabled_setting", argument: "enabled" },
  filler_word_removal_enabled: { command: "change_filler_word_removal_enabled_setting", argument: "enabled" },
  show_tray_icon: { command: "change_show_tray_icon_setting", argument: "enabled" },
  transcription_source: { command: "change_transcription_source_setting", argument: "source" },
  api_key: { command: "change_api_key_setting", argument: "apiKey" },
  api_model: { command: "change_api_model_setting", argument: "apiModel" },
  api_endpoint: { command: "change_api_endpoint_setting", argument: "apiEndpoint" },
  api_prompt: { command: "change_api_prompt_setting", argument: "apiPrompt" },
  transcribe_accelerator: { command: "change_transcribe_accelerator_setting", argument: "accelerator" },
  ort_accelerator: { command: "change_ort_accelerator_setting", argument: "accelerator" },
  transcribe_gpu_device: { command: "change_transcribe_gpu_device", argument: "device" },
  extra_recording_buffer_ms: { command: "change_extra_recording_buffer_setting", argument: "ms" },
};

const DEFAULT_DEVICE: AudioDevice = { index: "default", name: "Default", is_default: true };

function normalise(record: AppSettings): AppSettings {
  return {
    ...record,
    always_on_microphone: record.always_on_microphone ?? false,
    selected_microphone: record.selected_microphone ?? "Default",
    clamshell_microphone: record.clamshell_microphone ?? "Default",
    selected_output_device: record.selected_output_device ?? "Default",
  };
}

function withDefault(devices: AudioDevice[]): AudioDevice[] {
  return [DEFAULT_DEVICE, ...devices.filter((d) => d.name !== "Default" && d.name !== "default")];
}

const text = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;

  getSetting<K extends Key>(key: K): AppSettings[K] | undefined;
  isUpdatingKey(key: string): boolean;
  updateSetting<K extends Key>(key: K, value: AppSettings[K]): Promise<void>;
  resetSetting(key: Key): Promise<void>;
  refreshSettings(): Promise<void>;
  loadDefaultSettings(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  checkCustomSounds(): Promise<void>;
  playTestSound(soundType: string): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  setPostProcessProvider(providerId: string): Promise<void>;
  updatePostProcessSetting(kind: "base_url" | "api_key" | "model", providerId: string, value: string): Promise<void>;
  updatePostProcessBaseUrl(providerId: string, baseUrl: string): Promise<void>;
  updatePostProcessApiKey(providerId: string, apiKey: string): Promise<void>;
  updatePostProcessModel(providerId: string, model: string): Promise<void>;
  fetchPostProcessModels(providerId: string): Promise<string[]>;
  setPostProcessModelOptions(providerId: string, models: string[]): void;
  addLlmConfig(config: LlmConfig): Promise<void>;
  updateLlmConfig(config: LlmConfig): Promise<void>;
  removeLlmConfig(id: string): Promise<void>;
  reorderLlmConfigs(ids: string[]): Promise<void>;
  initialize(): Promise<void>;

  setSettings(settings: AppSettings | null): void;
  setDefaultSettings(settings: AppSettings | null): void;
  setLoading(loading: boolean): void;
  setUpdating(key: string, flag: boolean): void;
  setAudioDevices(devices: AudioDevice[]): void;
  setOutputDevices(devices: AudioDevice[]): void;
  setCustomSounds(sounds: CustomSounds): void;
}

export const useSettingsStore = create<SettingsState>()((set, get) => {
  // Replaces one key on the record as it is now, so concurrent writes of other keys survive.
  const patch = (changes: Partial<AppSettings>) => {
    const current = get().settings;
    if (current) set({ settings: { ...current, ...changes } });
  };
  const busy = (key: string, flag: boolean) => set((s) => ({ isUpdating: { ...s.isUpdating, [key]: flag } }));
  const setOptions = (providerId: string, models: string[]) =>
    set((s) => ({ postProcessModelOptions: { ...s.postProcessModelOptions, [providerId]: models } }));

  async function llmOperation(command: string, args: Record<string, unknown>, failure: string, key: string) {
    busy(key, true);
    try {
      const reply = await callWrapped(command, args);
      if (reply.status === "error") {
        console.error(failure, reply.error);
        throw new Error(reply.error);
      }
      await get().refreshSettings();
    } finally {
      busy(key, false);
    }
  }

  return {
    settings: null,
    defaultSettings: null,
    isLoading: true,
    isUpdating: {},
    audioDevices: [],
    outputDevices: [],
    customSounds: { start: false, stop: false },
    postProcessModelOptions: {},

    getSetting: (key) => get().settings?.[key],
    isUpdatingKey: (key) => get().isUpdating[key] ?? false,

    async updateSetting(key, value) {
      const previous = get().settings?.[key];
      busy(key, true);
      patch({ [key]: value } as Partial<AppSettings>);
      try {
        const writer = settingWriters[key];
        if (!writer) {
          if (key !== "bindings" && key !== "selected_model") console.warn("No handler for setting: " + key);
          return;
        }
        let reply: CommandResult<unknown>;
        try {
          reply = await callWrapped(writer.command, { [writer.argument]: writer.send ? writer.send(value) : value });
        } catch (error) {
          console.error(`Failed to update setting ${key}:`, error);
          patch({ [key]: previous } as Partial<AppSettings>);
          return;
        }
        if (reply.status === "error") {
          console.error(`Failed to update setting ${key}:`, reply.error);
          if (key === "selected_channel") patch({ [key]: previous } as Partial<AppSettings>);
          // The back end may have refused the value or stored it before a later step failed:
          // the stored record says which, so the control never shows a value that is not kept.
          else await get().refreshSettings();
        }
      } finally {
        busy(key, false);
      }
    },

    async resetSetting(key) {
      const defaults = get().defaultSettings;
      if (!defaults || !(key in defaults)) return;
      await get().updateSetting(key, defaults[key]);
    },

    async refreshSettings() {
      try {
        const reply = await callWrapped<AppSettings>("get_app_settings");
        if (reply.status === "ok") set({ settings: normalise(reply.data), isLoading: false });
        else {
          console.error("Failed to load settings:", reply.error);
          set({ isLoading: false });
        }
      } catch (error) {
        console.error("Failed to load settings:", error);
        set({ isLoading: false });
      }
    },

    async loadDefaultSettings() {
      try {
        const reply = await callWrapped<AppSettings>("get_default_settings");
        if (reply.status === "ok") set({ defaultSettings: reply.data });
        else console.error("Failed to load default settings:", reply.error);
      } catch (error) {
        console.error("Failed to load default settings:", error);
      }
    },

    async refreshAudioDevices() {
      try {
        const reply = await callWrapped<AudioDevice[]>("get_available_microphones");
        set({ audioDevices: withDefault(reply.status === "ok" ? reply.data : []) });
      } catch (error) {
        console.error("Failed to load audio devices:", error);
        set({ audioDevices: [DEFAULT_DEVICE] });
      }
    },

    async refreshOutputDevices() {
      try {
        const reply = await callWrapped<AudioDevice[]>("get_available_output_devices");
        set({ outputDevices: withDefault(reply.status === "ok" ? reply.data : []) });
      } catch (error) {
        console.error("Failed to load output devices:", error);
        set({ outputDevices: [DEFAULT_DEVICE] });
      }
    },

    async checkCustomSounds() {
      try {
        set({ customSounds: await callPlain<CustomSounds>("check_custom_sounds") });
      } catch (error) {
        console.error("Failed to check custom sounds:", error);
      }
    },

    async playTestSound(soundType) {
      try {
        await callPlain("play_test_sound", { soundType });
      } catch (error) {
        console.error("Failed to play test sound", soundType, error);
      }
    },

    async updateBinding(id, binding) {
      const key = "binding_" + id;
      const previous = get().settings?.bindings?.[id]?.current_binding;
      const put = (value: string) => {
        const bindings = get().settings?.bindings;
        const entry = bindings?.[id];
        if (bindings && entry) patch({ bindings: { ...bindings, [id]: { ...entry, current_binding: value } } });
      };
      busy(key, true);
      put(binding);
      try {
        let failure: string | null = null;
        try {
          const reply = await callWrapped<BindingResponse>("change_binding", { id, binding });
          if (reply.status === "error") failure = reply.error;
          else if (!reply.data.success) failure = reply.data.error || "Failed to update binding";
        } catch (error) {
          failure = text(error);
        }
        if (failure !== null) {
          console.error(`Failed to update binding ${id}:`, failure);
          if (previous !== undefined) put(previous);
          throw new Error(failure);
        }
      } finally {
        busy(key, false);
      }
    },

    async resetBinding(id) {
      const key = "binding_" + id;
      busy(key, true);
      try {
        await callWrapped("reset_binding", { id });
      } catch (error) {
        console.error(`Failed to reset binding ${id}:`, error);
      }
      await get().refreshSettings();
      busy(key, false);
    },

    async setPostProcessProvider(providerId) {
      const key = "post_process_provider_id";
      const previous = get().settings?.post_process_provider_id;
      busy(key, true);
      patch({ post_process_provider_id: providerId });
      setOptions(providerId, []);
      try {
        await callWrapped("set_post_process_provider", { providerId });
      } catch (error) {
        console.error("Failed to set post-process provider:", error);
        if (previous !== undefined) patch({ post_process_provider_id: previous });
      }
      await get().refreshSettings();
      busy(key, false);
    },

    async updatePostProcessSetting(kind, providerId, value) {
      const key = `post_process_${kind}:${providerId}`;
      const [command, argument] =
        kind === "base_url"
          ? ["change_post_process_base_url_setting", "baseUrl"]
          : kind === "api_key"
            ? ["change_post_process_api_key_setting", "apiKey"]
            : ["change_post_process_model_setting", "model"];
      busy(key, true);
      try {
        await callWrapped(command, { providerId, [argument]: value });
      } catch (error) {
        console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, error);
      }
      await get().refreshSettings();
      busy(key, false);
    },

    async updatePostProcessBaseUrl(providerId, baseUrl) {
      const key = `post_process_base_url:${providerId}`;
      busy(key, true);
      try {
        const saved = await callWrapped("change_post_process_base_url_setting", { providerId, baseUrl });
        if (saved.status === "error") {
          console.error("Failed to persist base URL:", saved.error);
          return;
        }
        const reset = await callWrapped("change_post_process_model_setting", { providerId, model: "" });
        if (reset.status === "error") {
          console.error("Failed to reset model setting:", reset.error);
          return;
        }
        setOptions(providerId, []);
        await get().refreshSettings();
      } catch (error) {
        console.error("Failed to update post-process base URL:", error);
      } finally {
        busy(key, false);
      }
    },

    async updatePostProcessApiKey(providerId, apiKey) {
      setOptions(providerId, []);
      await get().updatePostProcessSetting("api_key", providerId, apiKey);
    },

    async updatePostProcessModel(providerId, model) {
      await get().updatePostProcessSetting("model", providerId, model);
    },

    async fetchPostProcessModels(providerId) {
      const key = "post_process_models_fetch:" + providerId;
      busy(key, true);
      try {
        const reply = await callWrapped<string[]>("fetch_post_process_models", { providerId });
        if (reply.status === "ok") {
          setOptions(providerId, reply.data);
          return reply.data;
        }
        console.error("Failed to fetch models:", reply.error);
        return [];
      } catch (error) {
        console.error("Failed to fetch models:", error);
        return [];
      } finally {
        busy(key, false);
      }
    },

    setPostProcessModelOptions: setOptions,

    addLlmConfig: (config) => llmOperation("add_llm_config", { config }, "Failed to add LLM config:", "llm_configs_add"),
    updateLlmConfig: (config) =>
      llmOperation("update_llm_config", { config }, "Failed to update LLM config:", "llm_configs_update:" + config.id),
    removeLlmConfig: (id) =>
      llmOperation("remove_llm_config", { id }, "Failed to remove LLM config:", "llm_configs_remove:" + id),

    async reorderLlmConfigs(ids) {
      const key = "llm_configs_reorder";
      const previous = get().settings?.llm_configs;
      if (previous) {
        const byId = new Map(previous.map((c) => [c.id, c]));
        patch({ llm_configs: ids.flatMap((id) => (byId.has(id) ? [byId.get(id)!] : [])) });
      }
      busy(key, true);
      try {
        let failure: string | null = null;
        try {
          const reply = await callWrapped("reorder_llm_configs", { ids });
          if (reply.status === "error") failure = reply.error;
        } catch (error) {
          failure = text(error);
        }
        if (failure !== null) {
          console.error("Failed to reorder LLM configs:", failure);
          if (previous) patch({ llm_configs: previous });
          throw new Error(failure);
        }
        await get().refreshSettings();
      } finally {
        busy(key, false);
      }
    },

    async initialize() {
      await Promise.all([get().loadDefaultSettings(), get().refreshSettings(), get().checkCustomSounds()]);
      if (subscribed) return;
      subscribed = true;
      await listen("model-state-changed", () => void get().refreshSettings());
      await listen<{ setting?: string }>("settings-changed", (e) => {
        void get().refreshSettings();
        if (e.payload && typeof e.payload === "object" && e.payload.setting === "selected_microphone")
          void get().refreshAudioDevices();
      });
    },

    setSettings: (settings) => set({ settings }),
    setDefaultSettings: (defaultSettings) => set({ defaultSettings }),
    setLoading: (isLoading) => set({ isLoading }),
    setUpdating: busy,
    setAudioDevices: (audioDevices) => set({ audioDevices }),
    setOutputDevices: (outputDevices) => set({ outputDevices }),
    setCustomSounds: (customSounds) => set({ customSounds }),
  };
});

// Several consumers may start the store; the two re-reading listeners are made once.
let subscribed = false;
let started: Promise<void> | null = null;

export function initializeSettings(): Promise<void> {
  started ??= useSettingsStore.getState().initialize();
  return started;
}

// The view settings components use; it starts the store when it renders while loading.
export function useSettings() {
  const state = useSettingsStore();
  if (state.isLoading) void initializeSettings();
  return {
    settings: state.settings,
    isLoading: state.isLoading,
    isUpdating: state.isUpdatingKey,
    audioDevices: state.audioDevices,
    outputDevices: state.outputDevices,
    audioFeedbackEnabled: state.settings?.audio_feedback ?? false,
    postProcessModelOptions: state.postProcessModelOptions,
    updateSetting: state.updateSetting,
    resetSetting: state.resetSetting,
    refreshSettings: state.refreshSettings,
    refreshAudioDevices: state.refreshAudioDevices,
    refreshOutputDevices: state.refreshOutputDevices,
    updateBinding: state.updateBinding,
    resetBinding: state.resetBinding,
    getSetting: state.getSetting,
    setPostProcessProvider: state.setPostProcessProvider,
    updatePostProcessBaseUrl: state.updatePostProcessBaseUrl,
    updatePostProcessApiKey: state.updatePostProcessApiKey,
    updatePostProcessModel: state.updatePostProcessModel,
    fetchPostProcessModels: state.fetchPostProcessModels,
  };
}
