import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeBridgeState } from "../../test/fake_bridge.js";
import { binding, settingsRecord } from "../../test/fixtures";
import type { AppSettings } from "../../shared/types";
import { settingWriters, useSettingsStore } from "./settingsStore";

const fake = () => (window as unknown as { __fake: FakeBridgeState }).__fake;
const store = () => useSettingsStore.getState();

// key, command, argument name, value set, value sent
const WRITERS: [keyof AppSettings, string, string, unknown, unknown][] = [
  ["always_on_microphone", "update_microphone_mode", "alwaysOn", true, true],
  ["audio_feedback", "change_audio_feedback_setting", "enabled", false, false],
  ["audio_feedback_volume", "change_audio_feedback_volume_setting", "volume", 0.4, 0.4],
  ["sound_theme", "change_sound_theme_setting", "theme", "pop", "pop"],
  ["start_hidden", "change_start_hidden_setting", "enabled", true, true],
  ["autostart_enabled", "change_autostart_setting", "enabled", true, true],
  ["update_checks_enabled", "change_update_checks_setting", "enabled", false, false],
  ["show_whats_new_on_update", "change_show_whats_new_on_update_setting", "enabled", false, false],
  ["whats_new_last_seen_version", "change_whats_new_last_seen_version_setting", "version", "1.1.1", "1.1.1"],
  ["push_to_talk", "change_ptt_setting", "enabled", true, true],
  ["selected_microphone", "set_selected_microphone", "deviceName", "USB Mic", "USB Mic"],
  ["selected_microphone", "set_selected_microphone", "deviceName", "Default", "default"],
  ["selected_microphone", "set_selected_microphone", "deviceName", null, "default"],
  ["selected_channel", "set_selected_channel", "channel", 2, 2],
  ["selected_channel", "set_selected_channel", "channel", undefined, null],
  ["clamshell_microphone", "set_clamshell_microphone", "deviceName", "Default", "default"],
  ["clamshell_microphone", "set_clamshell_microphone", "deviceName", null, "default"],
  ["selected_output_device", "set_selected_output_device", "deviceName", "Default", "default"],
  ["selected_output_device", "set_selected_output_device", "deviceName", null, "default"],
  ["selected_output_device", "set_selected_output_device", "deviceName", "Speakers", "Speakers"],
  ["recording_retention_period", "update_recording_retention_period", "period", "weeks2", "weeks2"],
  ["translate_to_english", "change_translate_to_english_setting", "enabled", true, true],
  ["selected_language", "change_selected_language_setting", "language", "de", "de"],
  ["overlay_position", "change_overlay_position_setting", "position", "top", "top"],
  ["debug_mode", "change_debug_mode_setting", "enabled", true, true],
  ["custom_words", "update_custom_words", "words", ["Tovik"], ["Tovik"]],
  ["word_correction_threshold", "change_word_correction_threshold_setting", "threshold", 0.3, 0.3],
  ["paste_delay_ms", "change_paste_delay_ms_setting", "ms", 80, 80],
  ["paste_delay_after_ms", "change_paste_delay_after_ms_setting", "ms", 120, 120],
  ["reliable_paste", "change_reliable_paste_setting", "enabled", true, true],
  ["paste_method", "change_paste_method_setting", "method", "direct", "direct"],
  ["typing_tool", "change_typing_tool_setting", "tool", "xdotool", "xdotool"],
  ["external_script_path", "change_external_script_path_setting", "path", "/bin/paste.sh", "/bin/paste.sh"],
  ["clipboard_handling", "change_clipboard_handling_setting", "handling", "copy_to_clipboard", "copy_to_clipboard"],
  ["auto_submit", "change_auto_submit_setting", "enabled", true, true],
  ["auto_submit_key", "change_auto_submit_key_setting", "key", "ctrl_enter", "ctrl_enter"],
  ["history_limit", "update_history_limit", "limit", 40, 40],
  ["post_process_enabled", "change_post_process_enabled_setting", "enabled", true, true],
  ["post_process_selected_prompt_id", "set_post_process_selected_prompt", "id", "p1", "p1"],
  ["mute_while_recording", "change_mute_while_recording_setting", "enabled", true, true],
  ["append_trailing_space", "change_append_trailing_space_setting", "enabled", true, true],
  ["log_level", "set_log_level", "level", "debug", "debug"],
  ["app_language", "change_app_language_setting", "language", "ar", "ar"],
  ["theme", "change_theme_setting", "theme", "dark", "dark"],
  ["experimental_enabled", "change_experimental_enabled_setting", "enabled", true, true],
  ["lazy_stream_close", "change_lazy_stream_close_setting", "enabled", true, true],
  ["overlay_style", "change_overlay_style_setting", "style", "live", "live"],
  ["vad_enabled", "change_vad_enabled_setting", "enabled", false, false],
  ["filler_word_removal_enabled", "change_filler_word_removal_enabled_setting", "enabled", false, false],
  ["show_tray_icon", "change_show_tray_icon_setting", "enabled", false, false],
  ["transcription_source", "change_transcription_source_setting", "source", "api", "api"],
  ["api_key", "change_api_key_setting", "apiKey", "k-123", "k-123"],
  ["api_model", "change_api_model_setting", "apiModel", "m", "m"],
  ["api_endpoint", "change_api_endpoint_setting", "apiEndpoint", "https://x.test", "https://x.test"],
  ["api_prompt", "change_api_prompt_setting", "apiPrompt", "p", "p"],
  ["transcribe_accelerator", "change_transcribe_accelerator_setting", "accelerator", "cpu", "cpu"],
  ["ort_accelerator", "change_ort_accelerator_setting", "accelerator", "cuda", "cuda"],
  ["transcribe_gpu_device", "change_transcribe_gpu_device", "device", "gpu0", "gpu0"],
  ["extra_recording_buffer_ms", "change_extra_recording_buffer_setting", "ms", 200, 200],
];

function reset(record: AppSettings | null = settingsRecord()) {
  useSettingsStore.setState({ settings: record, defaultSettings: null, isLoading: false, isUpdating: {} });
  fake().reset();
  for (const k of Object.keys(fake().handlers)) delete fake().handlers[k];
}

describe("setting writers", () => {
  beforeEach(() => reset());

  it("cover exactly the 53 stored fields the window edits", () => {
    expect(Object.keys(settingWriters).sort()).toEqual([...new Set(WRITERS.map((w) => w[0]))].sort());
    expect(Object.keys(settingWriters)).toHaveLength(53);
  });

  it.each(WRITERS)("%s → %s {%s}: shows %j, sends %j", async (key, command, argument, value, sent) => {
    fake().handlers[command] = () => null;
    const pending = store().updateSetting(key, value as never);
    expect(store().isUpdatingKey(key)).toBe(true);
    await pending;
    expect(fake().calls).toEqual([{ cmd: command, args: { [argument]: sent } }]);
    expect(store().settings?.[key]).toEqual(value);
    expect(store().isUpdatingKey(key)).toBe(false);
  });
});

describe("update outcomes", () => {
  beforeEach(() => reset(settingsRecord({ push_to_talk: false, selected_channel: 1 })));

  it.each([
    // case, reply of the writer, stored record, value shown afterwards, re-read
    ["accepted", () => null, false, true, false],
    ["rejected call", () => Promise.reject(new Error("bridge down")), false, false, false],
    ["error reply, value not kept", () => Promise.reject("refused"), false, false, true],
    ["error reply, value kept", () => Promise.reject("cleanup failed"), true, true, true],
  ])("%s", async (_case, reply, stored, shown, reread) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake().handlers.change_ptt_setting = reply;
    fake().handlers.get_app_settings = () => settingsRecord({ push_to_talk: stored });
    await store().updateSetting("push_to_talk", true);
    expect(store().settings?.push_to_talk).toBe(shown);
    expect(fake().namesCalled().includes("get_app_settings")).toBe(reread);
  });

  it("an error reply for the channel puts the old one back without a re-read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake().handlers.set_selected_channel = () => Promise.reject("recording");
    await store().updateSetting("selected_channel", 3);
    expect(store().settings?.selected_channel).toBe(1);
    expect(fake().namesCalled()).toEqual(["set_selected_channel"]);
  });

  it("a rollback touches only its own key", async () => {
    let fail!: (e: unknown) => void;
    fake().handlers.change_ptt_setting = () => new Promise((_r, reject) => (fail = reject));
    fake().handlers.change_debug_mode_setting = () => null;
    const first = store().updateSetting("push_to_talk", true);
    await store().updateSetting("debug_mode", true);
    vi.spyOn(console, "error").mockImplementation(() => {});
    fail(new Error("gone"));
    await first;
    expect(store().settings?.push_to_talk).toBe(false);
    expect(store().settings?.debug_mode).toBe(true);
  });

  it.each([
    ["bindings", false],
    ["selected_model", false],
    ["onboarding_completed", true],
  ] as const)("%s changes the mirror only (warning: %s)", async (key, warns) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await store().updateSetting(key, (key === "bindings" ? {} : key === "selected_model" ? "x" : true) as never);
    expect(fake().calls).toEqual([]);
    expect(warn.mock.calls.length > 0).toBe(warns);
    warn.mockRestore();
  });

  it("an update before the record is loaded still sends, and restores nothing", async () => {
    reset(null);
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake().handlers.change_ptt_setting = () => Promise.reject(new Error("down"));
    await store().updateSetting("push_to_talk", true);
    expect(fake().namesCalled()).toEqual(["change_ptt_setting"]);
    expect(store().settings).toBeNull();
  });
});

describe("bindings", () => {
  beforeEach(() => reset());

  it.each([
    ["accepted", () => ({ success: true, binding: binding("transcribe", "alt+k"), error: null }), "alt+k", null],
    ["refused", () => ({ success: false, binding: null, error: "in use" }), "ctrl+space", "in use"],
    ["refused without text", () => ({ success: false, binding: null, error: null }), "ctrl+space", "Failed to update binding"],
    ["error reply", () => Promise.reject("no such binding"), "ctrl+space", "no such binding"],
  ])("%s", async (_case, reply, shown, failure) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake().handlers.change_binding = reply;
    const result = store().updateBinding("transcribe", "alt+k");
    expect(store().settings?.bindings?.transcribe?.current_binding).toBe("alt+k");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(true);
    if (failure) await expect(result).rejects.toThrow(failure);
    else await result;
    expect(store().settings?.bindings?.transcribe?.current_binding).toBe(shown);
    expect(store().isUpdatingKey("binding_transcribe")).toBe(false);
  });

  it("a reset re-reads the record whatever the reply", async () => {
    fake().handlers.reset_binding = () => Promise.reject("x");
    fake().handlers.get_app_settings = () => settingsRecord({ bindings: { transcribe: binding("transcribe", "f9") } });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await store().resetBinding("transcribe");
    expect(fake().namesCalled()).toEqual(["reset_binding", "get_app_settings"]);
    expect(store().settings?.bindings?.transcribe?.current_binding).toBe("f9");
  });
});

describe("loading and events", () => {
  beforeEach(() => {
    reset(null);
    useSettingsStore.setState({ isLoading: true });
  });

  it("normalises the devices, lists them after the default, and re-reads on events", async () => {
    fake().handlers.get_app_settings = () => settingsRecord({ selected_microphone: null, always_on_microphone: undefined });
    fake().handlers.get_default_settings = () => settingsRecord({ push_to_talk: true });
    fake().handlers.check_custom_sounds = () => ({ start: true, stop: false });
    fake().handlers.get_available_microphones = () => [
      { index: "0", name: "default", is_default: false },
      { index: "1", name: "USB Mic", is_default: false },
    ];
    await store().initialize();
    expect(store().isLoading).toBe(false);
    expect(store().settings?.selected_microphone).toBe("Default");
    expect(store().settings?.always_on_microphone).toBe(false);
    expect(store().customSounds).toEqual({ start: true, stop: false });
    fake().reset();
    fake().emit("settings-changed", { setting: "theme" });
    fake().emit("model-state-changed", { event_type: "loading_completed" });
    fake().emit("settings-changed", { setting: "selected_microphone" });
    await vi.waitFor(() => expect(store().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic"]));
    expect(fake().namesCalled().sort()).toEqual(
      ["get_app_settings", "get_app_settings", "get_app_settings", "get_available_microphones"].sort(),
    );
  });

  it("an unreadable record ends loading with no record and device lists hold the default alone", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake().handlers.get_app_settings = () => Promise.reject(new Error("bridge down"));
    await store().refreshSettings();
    await store().refreshOutputDevices();
    expect(store().isLoading).toBe(false);
    expect(store().settings).toBeNull();
    expect(store().outputDevices).toEqual([{ index: "default", name: "Default", is_default: true }]);
  });
});
