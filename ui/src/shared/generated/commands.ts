// Generated from src/ipc/commands.json by src/ipc/gen_commands.py; do not edit.
// Regenerate: /usr/bin/python3 src/ipc/gen_commands.py src/ipc/commands.json \
//   --ts ui/src/shared/generated/commands.ts
import { callNothing, callPlain, callWrapped } from "../bindings";
import type { CommandResult } from "../bindings";
import type * as T from "../types";

export const commands = {
  async changeBinding(id: string, binding: string): Promise<CommandResult<T.BindingResponse>> {
    return callWrapped("change_binding", { id, binding });
  },
  async resetBinding(id: string): Promise<CommandResult<T.BindingResponse>> {
    return callWrapped("reset_binding", { id });
  },
  async changePttSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_ptt_setting", { enabled });
  },
  async changeAudioFeedbackSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_audio_feedback_setting", { enabled });
  },
  async changeAudioFeedbackVolumeSetting(volume: number): Promise<CommandResult<null>> {
    return callWrapped("change_audio_feedback_volume_setting", { volume });
  },
  async changeSoundThemeSetting(theme: string): Promise<CommandResult<null>> {
    return callWrapped("change_sound_theme_setting", { theme });
  },
  async changeThemeSetting(theme: string): Promise<CommandResult<null>> {
    return callWrapped("change_theme_setting", { theme });
  },
  async changeStartHiddenSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_start_hidden_setting", { enabled });
  },
  async changeAutostartSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_autostart_setting", { enabled });
  },
  async changeTranslateToEnglishSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_translate_to_english_setting", { enabled });
  },
  async changeSelectedLanguageSetting(language: string): Promise<CommandResult<null>> {
    return callWrapped("change_selected_language_setting", { language });
  },
  async changeOverlayPositionSetting(position: string): Promise<CommandResult<null>> {
    return callWrapped("change_overlay_position_setting", { position });
  },
  async changeOverlayStyleSetting(style: string): Promise<CommandResult<null>> {
    return callWrapped("change_overlay_style_setting", { style });
  },
  async changeDebugModeSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_debug_mode_setting", { enabled });
  },
  async changeWordCorrectionThresholdSetting(threshold: number): Promise<CommandResult<null>> {
    return callWrapped("change_word_correction_threshold_setting", { threshold });
  },
  async changeExtraRecordingBufferSetting(ms: number): Promise<CommandResult<null>> {
    return callWrapped("change_extra_recording_buffer_setting", { ms });
  },
  async changePasteDelayMsSetting(ms: number): Promise<CommandResult<null>> {
    return callWrapped("change_paste_delay_ms_setting", { ms });
  },
  async changePasteDelayAfterMsSetting(ms: number): Promise<CommandResult<null>> {
    return callWrapped("change_paste_delay_after_ms_setting", { ms });
  },
  async changeReliablePasteSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_reliable_paste_setting", { enabled });
  },
  async changePasteMethodSetting(method: string): Promise<CommandResult<null>> {
    return callWrapped("change_paste_method_setting", { method });
  },
  async getAvailableTypingTools(): Promise<string[]> {
    return callPlain("get_available_typing_tools");
  },
  async changeTypingToolSetting(tool: string): Promise<CommandResult<null>> {
    return callWrapped("change_typing_tool_setting", { tool });
  },
  async changeExternalScriptPathSetting(path: string | null): Promise<CommandResult<null>> {
    return callWrapped("change_external_script_path_setting", { path });
  },
  async changeClipboardHandlingSetting(handling: string): Promise<CommandResult<null>> {
    return callWrapped("change_clipboard_handling_setting", { handling });
  },
  async changeAutoSubmitSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_auto_submit_setting", { enabled });
  },
  async changeAutoSubmitKeySetting(key: string): Promise<CommandResult<null>> {
    return callWrapped("change_auto_submit_key_setting", { key });
  },
  async changePostProcessEnabledSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_post_process_enabled_setting", { enabled });
  },
  async changeExperimentalEnabledSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_experimental_enabled_setting", { enabled });
  },
  async changePostProcessBaseUrlSetting(providerId: string, baseUrl: string): Promise<CommandResult<null>> {
    return callWrapped("change_post_process_base_url_setting", { providerId, baseUrl });
  },
  async changePostProcessApiKeySetting(providerId: string, apiKey: string): Promise<CommandResult<null>> {
    return callWrapped("change_post_process_api_key_setting", { providerId, apiKey });
  },
  async changePostProcessModelSetting(providerId: string, model: string): Promise<CommandResult<null>> {
    return callWrapped("change_post_process_model_setting", { providerId, model });
  },
  async setPostProcessProvider(providerId: string): Promise<CommandResult<null>> {
    return callWrapped("set_post_process_provider", { providerId });
  },
  async fetchPostProcessModels(providerId: string): Promise<CommandResult<string[]>> {
    return callWrapped("fetch_post_process_models", { providerId });
  },
  async addPostProcessPrompt(name: string, prompt: string): Promise<CommandResult<T.LLMPrompt>> {
    return callWrapped("add_post_process_prompt", { name, prompt });
  },
  async updatePostProcessPrompt(id: string, name: string, prompt: string): Promise<CommandResult<null>> {
    return callWrapped("update_post_process_prompt", { id, name, prompt });
  },
  async deletePostProcessPrompt(id: string): Promise<CommandResult<null>> {
    return callWrapped("delete_post_process_prompt", { id });
  },
  async setPostProcessSelectedPrompt(id: string): Promise<CommandResult<null>> {
    return callWrapped("set_post_process_selected_prompt", { id });
  },
  async updateCustomWords(words: string[]): Promise<CommandResult<null>> {
    return callWrapped("update_custom_words", { words });
  },
  /**
   * Unregisters every shortcut binding while the user records a new shortcut,
   * so that no action fires while keys are being recorded.
   */
  async suspendAllBindings(): Promise<CommandResult<null>> {
    return callWrapped("suspend_all_bindings");
  },
  /**
   * Registers every binding again once the user has finished recording.
   */
  async resumeAllBindings(): Promise<CommandResult<null>> {
    return callWrapped("resume_all_bindings");
  },
  async changeMuteWhileRecordingSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_mute_while_recording_setting", { enabled });
  },
  async changeAppendTrailingSpaceSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_append_trailing_space_setting", { enabled });
  },
  async changeLazyStreamCloseSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_lazy_stream_close_setting", { enabled });
  },
  async changeVadEnabledSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_vad_enabled_setting", { enabled });
  },
  async changeFillerWordRemovalEnabledSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_filler_word_removal_enabled_setting", { enabled });
  },
  async changeAppLanguageSetting(language: string): Promise<CommandResult<null>> {
    return callWrapped("change_app_language_setting", { language });
  },
  async changeUpdateChecksSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_update_checks_setting", { enabled });
  },
  async changeShowWhatsNewOnUpdateSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_show_whats_new_on_update_setting", { enabled });
  },
  async changeWhatsNewLastSeenVersionSetting(version: string): Promise<CommandResult<null>> {
    return callWrapped("change_whats_new_last_seen_version_setting", { version });
  },
  /**
   * Switches the keyboard implementation at run time: unregisters every shortcut
   * from the old implementation, checks each one against the new implementation
   * (resetting those that do not fit to their defaults) and registers them there.
   */
  async changeKeyboardImplementationSetting(implementation: string): Promise<CommandResult<T.ImplementationChangeResult>> {
    return callWrapped("change_keyboard_implementation_setting", { implementation });
  },
  /**
   * Returns the current keyboard implementation.
   */
  async getKeyboardImplementation(): Promise<string> {
    return callPlain("get_keyboard_implementation");
  },
  async changeShowTrayIconSetting(enabled: boolean): Promise<CommandResult<null>> {
    return callWrapped("change_show_tray_icon_setting", { enabled });
  },
  async changeTranscribeAcceleratorSetting(accelerator: T.TranscribeAcceleratorSetting): Promise<CommandResult<null>> {
    return callWrapped("change_transcribe_accelerator_setting", { accelerator });
  },
  async changeOrtAcceleratorSetting(accelerator: T.OrtAcceleratorSetting): Promise<CommandResult<null>> {
    return callWrapped("change_ort_accelerator_setting", { accelerator });
  },
  async changeTranscribeGpuDevice(device: string | null): Promise<CommandResult<null>> {
    return callWrapped("change_transcribe_gpu_device", { device });
  },
  /**
   * Which accelerators and GPU devices this build offers.
   * The first call is dominated by enumerating GPU devices through the GPU back
   * ends of the transcription library, which loads libraries and probes the
   * hardware; the command runs on the pool so that the web view stays responsive.
   */
  async getAvailableAccelerators(): Promise<T.AvailableAccelerators> {
    return callPlain("get_available_accelerators");
  },
  /**
   * Enters key-recording mode.
   */
  async startTovikKeysRecording(bindingId: string): Promise<CommandResult<null>> {
    return callWrapped("start_tovik_keys_recording", { bindingId });
  },
  /**
   * Leaves key-recording mode.
   */
  async stopTovikKeysRecording(): Promise<CommandResult<null>> {
    return callWrapped("stop_tovik_keys_recording");
  },
  async getSecureInputStatus(): Promise<T.SecureInputStatus> {
    return callPlain("get_secure_input_status");
  },
  async runKeyboardDiagnostic(durationSecs: number | null): Promise<CommandResult<T.KeyboardDiagnosticReport>> {
    return callWrapped("run_keyboard_diagnostic", { durationSecs });
  },
  async triggerUpdateCheck(): Promise<CommandResult<null>> {
    return callWrapped("trigger_update_check");
  },
  async showMainWindowCommand(): Promise<CommandResult<null>> {
    return callWrapped("show_main_window_command");
  },
  async cancelOperation(): Promise<void> {
    return callNothing("cancel_operation");
  },
  async isPortable(): Promise<boolean> {
    return callPlain("is_portable");
  },
  async getAppDirPath(): Promise<CommandResult<string>> {
    return callWrapped("get_app_dir_path");
  },
  async getAppSettings(): Promise<CommandResult<T.AppSettings>> {
    return callWrapped("get_app_settings");
  },
  async getDefaultSettings(): Promise<CommandResult<T.AppSettings>> {
    return callWrapped("get_default_settings");
  },
  async getLogDirPath(): Promise<CommandResult<string>> {
    return callWrapped("get_log_dir_path");
  },
  async setLogLevel(level: T.LogLevel): Promise<CommandResult<null>> {
    return callWrapped("set_log_level", { level });
  },
  async openRecordingsFolder(): Promise<CommandResult<null>> {
    return callWrapped("open_recordings_folder");
  },
  async openLogDir(): Promise<CommandResult<null>> {
    return callWrapped("open_log_dir");
  },
  async openAppDataDir(): Promise<CommandResult<null>> {
    return callWrapped("open_app_data_dir");
  },
  /**
   * Whether the Apple Intelligence provider is available on this device; the UI
   * asks when the user selects that provider.
   */
  async checkAppleIntelligenceAvailable(): Promise<boolean> {
    return callPlain("check_apple_intelligence_available");
  },
  /**
   * Tries to create the keyboard and mouse input simulator; on macOS it fails
   * while the accessibility permission has not been granted.
   */
  async initializeInputSimulation(): Promise<CommandResult<null>> {
    return callWrapped("initialize_input_simulation");
  },
  /**
   * Sets up the keyboard shortcuts; on macOS it is meant to be called once the
   * accessibility permission has been granted. Calling it several times is safe.
   */
  async initializeShortcuts(): Promise<CommandResult<null>> {
    return callWrapped("initialize_shortcuts");
  },
  async getAvailableModels(): Promise<CommandResult<T.ModelInfo[]>> {
    return callWrapped("get_available_models");
  },
  async getModelInfo(modelId: string): Promise<CommandResult<T.ModelInfo | null>> {
    return callWrapped("get_model_info", { modelId });
  },
  async downloadModel(modelId: string): Promise<CommandResult<null>> {
    return callWrapped("download_model", { modelId });
  },
  async deleteModel(modelId: string): Promise<CommandResult<null>> {
    return callWrapped("delete_model", { modelId });
  },
  async cancelDownload(modelId: string): Promise<CommandResult<null>> {
    return callWrapped("cancel_download", { modelId });
  },
  async setActiveModel(modelId: string): Promise<CommandResult<null>> {
    return callWrapped("set_active_model", { modelId });
  },
  async getCurrentModel(): Promise<CommandResult<string>> {
    return callWrapped("get_current_model");
  },
  async getTranscriptionModelStatus(): Promise<CommandResult<string | null>> {
    return callWrapped("get_transcription_model_status");
  },
  async isModelLoading(): Promise<CommandResult<boolean>> {
    return callWrapped("is_model_loading");
  },
  /**
   * Scans the local sources (the custom models folder and the shared Hugging Face
   * cache) again for models added since launch.
   */
  async rescanLocalModels(): Promise<CommandResult<null>> {
    return callWrapped("rescan_local_models");
  },
  async updateMicrophoneMode(alwaysOn: boolean): Promise<CommandResult<null>> {
    return callWrapped("update_microphone_mode", { alwaysOn });
  },
  async getMicrophoneMode(): Promise<CommandResult<boolean>> {
    return callWrapped("get_microphone_mode");
  },
  async getWindowsMicrophonePermissionStatus(): Promise<T.WindowsMicrophonePermissionStatus> {
    return callPlain("get_windows_microphone_permission_status");
  },
  async openMicrophonePrivacySettings(): Promise<CommandResult<null>> {
    return callWrapped("open_microphone_privacy_settings");
  },
  async getAvailableMicrophones(): Promise<CommandResult<T.AudioDevice[]>> {
    return callWrapped("get_available_microphones");
  },
  async setSelectedMicrophone(deviceName: string): Promise<CommandResult<null>> {
    return callWrapped("set_selected_microphone", { deviceName });
  },
  async getSelectedMicrophone(): Promise<CommandResult<string>> {
    return callWrapped("get_selected_microphone");
  },
  async getAvailableOutputDevices(): Promise<CommandResult<T.AudioDevice[]>> {
    return callWrapped("get_available_output_devices");
  },
  async setSelectedOutputDevice(deviceName: string): Promise<CommandResult<null>> {
    return callWrapped("set_selected_output_device", { deviceName });
  },
  async getSelectedOutputDevice(): Promise<CommandResult<string>> {
    return callWrapped("get_selected_output_device");
  },
  async playTestSound(soundType: string): Promise<void> {
    return callNothing("play_test_sound", { soundType });
  },
  async checkCustomSounds(): Promise<T.CustomSounds> {
    return callPlain("check_custom_sounds");
  },
  async setClamshellMicrophone(deviceName: string): Promise<CommandResult<null>> {
    return callWrapped("set_clamshell_microphone", { deviceName });
  },
  async getClamshellMicrophone(): Promise<CommandResult<string>> {
    return callWrapped("get_clamshell_microphone");
  },
  async isRecording(): Promise<boolean> {
    return callPlain("is_recording");
  },
  async getMicrophoneChannels(deviceName: string): Promise<CommandResult<number>> {
    return callWrapped("get_microphone_channels", { deviceName });
  },
  async setSelectedChannel(channel: number | null): Promise<CommandResult<null>> {
    return callWrapped("set_selected_channel", { channel });
  },
  async setModelUnloadTimeout(timeout: T.ModelUnloadTimeout): Promise<void> {
    return callNothing("set_model_unload_timeout", { timeout });
  },
  async getModelLoadStatus(): Promise<CommandResult<T.ModelLoadStatus>> {
    return callWrapped("get_model_load_status");
  },
  async unloadModelManually(): Promise<CommandResult<null>> {
    return callWrapped("unload_model_manually");
  },
  async getHistoryEntries(cursor: number | null, limit: number | null): Promise<CommandResult<T.PaginatedHistory>> {
    return callWrapped("get_history_entries", { cursor, limit });
  },
  async toggleHistoryEntrySaved(id: number): Promise<CommandResult<null>> {
    return callWrapped("toggle_history_entry_saved", { id });
  },
  async getAudioFilePath(fileName: string): Promise<CommandResult<string>> {
    return callWrapped("get_audio_file_path", { fileName });
  },
  async deleteHistoryEntry(id: number): Promise<CommandResult<null>> {
    return callWrapped("delete_history_entry", { id });
  },
  async retryHistoryEntryTranscription(id: number): Promise<CommandResult<null>> {
    return callWrapped("retry_history_entry_transcription", { id });
  },
  async updateHistoryLimit(limit: number): Promise<CommandResult<null>> {
    return callWrapped("update_history_limit", { limit });
  },
  async updateRecordingRetentionPeriod(period: string): Promise<CommandResult<null>> {
    return callWrapped("update_recording_retention_period", { period });
  },
  /**
   * Laptop detection exists only on macOS; every other platform answers false.
   */
  async isLaptop(): Promise<CommandResult<boolean>> {
    return callWrapped("is_laptop");
  },
  async changeTranscriptionSourceSetting(source: string): Promise<CommandResult<null>> {
    return callWrapped("change_transcription_source_setting", { source });
  },
  async changeApiKeySetting(apiKey: string): Promise<CommandResult<null>> {
    return callWrapped("change_api_key_setting", { apiKey });
  },
  async changeApiModelSetting(apiModel: string): Promise<CommandResult<null>> {
    return callWrapped("change_api_model_setting", { apiModel });
  },
  async changeApiEndpointSetting(apiEndpoint: string): Promise<CommandResult<null>> {
    return callWrapped("change_api_endpoint_setting", { apiEndpoint });
  },
  async changeApiPromptSetting(apiPrompt: string): Promise<CommandResult<null>> {
    return callWrapped("change_api_prompt_setting", { apiPrompt });
  },
  /**
   * Adds a new LLM configuration.
   */
  async addLlmConfig(config: T.LlmConfig): Promise<CommandResult<null>> {
    return callWrapped("add_llm_config", { config });
  },
  /**
   * Updates an existing LLM configuration.
   */
  async updateLlmConfig(config: T.LlmConfig): Promise<CommandResult<null>> {
    return callWrapped("update_llm_config", { config });
  },
  /**
   * Removes an LLM configuration by its id.
   */
  async removeLlmConfig(id: string): Promise<CommandResult<null>> {
    return callWrapped("remove_llm_config", { id });
  },
  /**
   * Reorders the LLM configurations to the order of the given ids.
   */
  async reorderLlmConfigs(ids: string[]): Promise<CommandResult<null>> {
    return callWrapped("reorder_llm_configs", { ids });
  },
  /**
   * Transcribes an audio file through the same pipeline as a microphone
   * recording: decode, transcribe (locally or through the cloud API),
   * post-process, save to history, paste to the clipboard.
   */
  async transcribeFile(filePath: string): Promise<CommandResult<null>> {
    return callWrapped("transcribe_file", { filePath });
  },
  async getFileTranscriptionEntries(): Promise<CommandResult<T.HistoryEntry[]>> {
    return callWrapped("get_file_transcription_entries");
  },
  /**
   *Empty while the settings are kept; else the settings file and why it cannot be written.
   */
  async getSettingsStorageProblem(): Promise<CommandResult<string[]>> {
    return callWrapped("get_settings_storage_problem");
  },
  /**
   *The bindings whose keys could not be registered, four texts each: the binding id, its keys, the cause (held_by_another_program, used_by_another_binding, no_such_key or other) and the error.
   */
  async getShortcutProblems(): Promise<CommandResult<string[]>> {
    return callWrapped("get_shortcut_problems");
  },
  /**
   *Once per run: the file an unusable settings file was kept as and why, when one was; else empty.
   */
  async getSettingsKeptAside(): Promise<CommandResult<string[]>> {
    return callWrapped("get_settings_kept_aside");
  },
};

export type Commands = typeof commands;
