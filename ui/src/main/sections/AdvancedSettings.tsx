import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { toast } from "sonner";
import { X } from "lucide-react";
import { callPlain, callWrapped } from "../../shared/bindings";
import { brandConfig } from "../../shared/brand";
import { platformName } from "../../shared/platform";
import type { AppSettings, AvailableAccelerators, ImplementationChangeResult } from "../../shared/types";
import { Button, Dropdown, TextInput, ToggleSwitch, type DropdownOption } from "../controls/inputs";
import { SettingContainer } from "../controls/SettingContainer";
import { SettingsGroup } from "../controls/SettingsGroup";
import { useSettings, useSettingsStore } from "../stores/settingsStore";
import { SectionPage } from "./SectionPage";
import { SettingSwitch } from "./SettingSwitch";

type Key = keyof AppSettings;
const appName = brandConfig.app.name;

export function pasteMethodOptions(t: TFunction, platform: string, stored: string | undefined): DropdownOption[] {
  const mac = platform === "macos";
  const options: DropdownOption[] = [{ value: "ctrl_v", label: t("settings.advanced.pasteMethod.options.clipboard", { modifier: mac ? "Cmd" : "Ctrl" }) }];
  if (!mac) options.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct") });
  else if (stored === "direct") options.push({ value: "direct", label: t("settings.advanced.pasteMethod.options.direct"), disabled: true });
  options.push({ value: "none", label: t("settings.advanced.pasteMethod.options.none") });
  if (platform === "windows" || platform === "linux")
    options.push(
      { value: "ctrl_shift_v", label: t("settings.advanced.pasteMethod.options.clipboardCtrlShiftV") },
      { value: "shift_insert", label: t("settings.advanced.pasteMethod.options.clipboardShiftInsert") },
    );
  if (platform === "linux") options.push({ value: "external_script", label: t("settings.advanced.pasteMethod.options.externalScript") });
  return options;
}

export function cleanWord(text: string): string {
  return text.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export function acceleratorOptions(t: TFunction, a: AvailableAccelerators | null) {
  const transcribe: DropdownOption[] = [];
  if (a?.transcribe.includes("auto")) transcribe.push({ value: "auto", label: t("settings.advanced.acceleration.gpuDevice.auto") });
  if (a?.transcribe.includes("gpu"))
    for (const d of a.gpu_devices) {
      const size = d.total_vram_mb >= 1024 ? `${(d.total_vram_mb / 1024).toFixed(1)} GB` : `${d.total_vram_mb} MB`;
      transcribe.push({ value: `gpu:${d.id}`, label: `${d.name} (${size})` });
    }
  if (a?.transcribe.includes("cpu")) transcribe.push({ value: "cpu", label: "CPU" });
  const labels: Record<string, string> = { auto: "Auto", cpu: "CPU", cuda: "CUDA", directml: "DirectML", rocm: "ROCm" };
  const ortValues: string[] = a ? [...a.ort] : [];
  if (a && !ortValues.includes("auto")) ortValues.unshift("auto");
  return { transcribe, ort: ortValues.map((v) => ({ value: v, label: labels[v] ?? v })) };
}

function Select({ setting, title, description, options, fallback, placeholder }: { setting: Key; title: string; description: string; options: DropdownOption[]; fallback: string; placeholder?: string }) {
  const { getSetting, updateSetting, isUpdating } = useSettings();
  return (
    <SettingContainer title={title} description={description} grouped>
      <Dropdown
        label={title}
        options={options}
        placeholder={placeholder}
        selectedValue={(getSetting(setting) as string | undefined) ?? fallback}
        disabled={isUpdating(setting)}
        onSelect={(v) => void updateSetting(setting, v as never)}
      />
    </SettingContainer>
  );
}

// A text that is stored only once the user is done with it, so half-typed values never take effect.
function CommitOnLeave({ value, onCommit, ...rest }: { value: string; onCommit: (text: string) => void } & Omit<React.InputHTMLAttributes<HTMLInputElement>, "value" | "onChange">) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    if (text !== value) onCommit(text);
  };
  return (
    <TextInput
      variant="compact"
      {...rest}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
    />
  );
}

function PasteMethod() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const method = getSetting("paste_method") ?? "ctrl_v";
  return (
    <>
      <SettingContainer title={t("settings.advanced.pasteMethod.title")} description={t("settings.advanced.pasteMethod.description")} tooltipPosition="bottom" grouped>
        <Dropdown
          label={t("settings.advanced.pasteMethod.title")}
          options={pasteMethodOptions(t, platformName(), method)}
          selectedValue={method}
          disabled={isUpdating("paste_method")}
          onSelect={(v) => void updateSetting("paste_method", v as never)}
        />
      </SettingContainer>
      {method === "external_script" && (
        <div className="px-4 py-2">
          <CommitOnLeave
            aria-label={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
            dir="ltr"
            className="w-full"
            value={getSetting("external_script_path") ?? ""}
            placeholder={t("settings.advanced.pasteMethod.externalScriptPlaceholder")}
            disabled={isUpdating("external_script_path")}
            onCommit={(path) => void updateSetting("external_script_path", path)}
          />
        </div>
      )}
    </>
  );
}

function TypingTool() {
  const { t } = useTranslation();
  const [tools, setTools] = useState<string[]>(["auto"]);
  useEffect(() => {
    let live = true;
    callPlain<string[]>("get_available_typing_tools").then(
      (list) => live && Array.isArray(list) && list.length > 0 && setTools(list),
      (error) => console.error("Failed to list typing tools:", error),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Select
      setting="typing_tool"
      title={t("settings.advanced.typingTool.title")}
      description={t("settings.advanced.typingTool.description")}
      fallback="auto"
      options={tools.map((v) => ({ value: v, label: v === "auto" ? t("settings.advanced.typingTool.options.auto") : v }))}
    />
  );
}

function AutoSubmit() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const on = getSetting("auto_submit") ?? false;
  const key = getSetting("auto_submit_key") ?? "enter";
  const mac = platformName() === "macos";
  const options = [
    { value: "off", label: t("settings.advanced.autoSubmit.options.off") },
    { value: "enter", label: t("settings.advanced.autoSubmit.options.enter") },
    { value: "ctrl_enter", label: t("settings.advanced.autoSubmit.options.ctrlEnter") },
    { value: "cmd_enter", label: t(mac ? "settings.advanced.autoSubmit.options.cmdEnter" : "settings.advanced.autoSubmit.options.superEnter") },
  ];
  const choose = async (v: string) => {
    if (v === "off") return updateSetting("auto_submit", false);
    await updateSetting("auto_submit_key", v as never);
    if (!on) await updateSetting("auto_submit", true);
  };
  return (
    <SettingContainer title={t("settings.advanced.autoSubmit.title")} description={t("settings.advanced.autoSubmit.description")} grouped>
      <Dropdown
        label={t("settings.advanced.autoSubmit.title")}
        options={options}
        selectedValue={on ? key : "off"}
        disabled={isUpdating("auto_submit") || isUpdating("auto_submit_key")}
        onSelect={(v) => void choose(v)}
      />
    </SettingContainer>
  );
}

function CustomWords() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const words = getSetting("custom_words") ?? [];
  const busy = isUpdating("custom_words");
  const [text, setText] = useState("");
  const word = cleanWord(text);
  const can = word !== "" && word.length <= 50 && !busy;
  const add = () => {
    if (!can) return;
    if (words.includes(word)) {
      toast.error(t("settings.advanced.customWords.duplicate", { word }));
      return;
    }
    void updateSetting("custom_words", [...words, word]);
    setText("");
  };
  return (
    <div>
      <SettingContainer title={t("settings.advanced.customWords.title")} description={t("settings.advanced.customWords.description")} grouped>
        <TextInput
          variant="compact"
          aria-label={t("settings.advanced.customWords.title")}
          value={text}
          placeholder={t("settings.advanced.customWords.placeholder")}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              add();
            }
          }}
        />
        <Button size="sm" disabled={!can} onClick={add}>
          {t("settings.advanced.customWords.add")}
        </Button>
      </SettingContainer>
      {words.length > 0 && (
        <div className="flex flex-wrap gap-1 px-4 pb-2">
          {words.map((w) => (
            <button
              key={w}
              type="button"
              disabled={busy}
              aria-label={t("settings.advanced.customWords.remove", { word: w })}
              onClick={() => void updateSetting("custom_words", words.filter((x) => x !== w))}
              className="flex items-center gap-1 rounded-full bg-mid-gray/15 px-2 py-0.5 text-xs disabled:opacity-50"
            >
              {w}
              <X size={10} aria-hidden="true" />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function HistoryLimit() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const limit = getSetting("history_limit") ?? 5;
  return (
    <SettingContainer title={t("settings.debug.historyLimit.title")} description={t("settings.debug.historyLimit.description")} grouped>
      <CommitOnLeave
        type="number"
        min={0}
        max={1000}
        aria-label={t("settings.debug.historyLimit.title")}
        className="w-20"
        value={String(limit)}
        disabled={isUpdating("history_limit")}
        onCommit={(text) => {
          if (!/^\s*\d+\s*$/.test(text)) return;
          void updateSetting("history_limit", parseInt(text, 10));
        }}
      />
      <span className="text-sm">{t("settings.debug.historyLimit.entries")}</span>
    </SettingContainer>
  );
}

function KeyboardImplementation() {
  const { t } = useTranslation();
  const { getSetting, refreshSettings } = useSettings();
  const stored = getSetting("keyboard_implementation") as string | undefined;
  // Earlier versions stored the shell's service under its other name.
  const current = stored === "tovik_keys" ? "tovik_keys" : "shell_shortcuts";
  const choose = async (implementation: string) => {
    if (implementation === current) return;
    try {
      const reply = await callWrapped<ImplementationChangeResult>("change_keyboard_implementation_setting", { implementation });
      if (reply.status === "error") {
        console.error("Failed to change the keyboard implementation:", reply.error);
        toast.error(reply.error);
        return;
      }
      if (reply.data.reset_bindings?.length) toast.warning(t("settings.debug.keyboardImplementation.bindingsReset"));
      await refreshSettings();
    } catch (error) {
      console.error("Failed to change the keyboard implementation:", error);
      toast.error(String(error));
    }
  };
  return (
    <SettingContainer title={t("settings.debug.keyboardImplementation.title")} description={t("settings.debug.keyboardImplementation.description")} grouped>
      <Dropdown
        label={t("settings.debug.keyboardImplementation.title")}
        options={[
          { value: "shell_shortcuts", label: "Shell Global Shortcut" },
          { value: "tovik_keys", label: "Tovik Keys" },
        ]}
        selectedValue={current}
        onSelect={(v) => void choose(v)}
      />
    </SettingContainer>
  );
}

function Accelerators() {
  const { t, i18n } = useTranslation();
  const { getSetting, isUpdating } = useSettings();
  const [available, setAvailable] = useState<AvailableAccelerators | null>(null);
  useEffect(() => {
    let live = true;
    callPlain<AvailableAccelerators>("get_available_accelerators").then(
      (a) => live && setAvailable(a),
      (error) => console.error("Failed to list accelerators:", error),
    );
    return () => {
      live = false;
    };
  }, [i18n.language]);
  const { transcribe, ort } = acceleratorOptions(t, available);
  const accel = getSetting("transcribe_accelerator");
  const device = getSetting("transcribe_gpu_device");
  let shown = accel === "cpu" ? "cpu" : accel === "gpu" && device ? `gpu:${device}` : "auto";
  if (!transcribe.some((o) => o.value === shown)) shown = transcribe[0]?.value ?? shown;
  const choose = async (v: string) => {
    const write = useSettingsStore.getState().updateSetting;
    if (v.startsWith("gpu:")) {
      await write("transcribe_gpu_device", v.slice(4));
      await write("transcribe_accelerator", "gpu");
    } else {
      await write("transcribe_gpu_device", null);
      await write("transcribe_accelerator", v as never);
    }
  };
  return (
    <>
      <SettingContainer title={t("settings.advanced.acceleration.transcribe.title")} description={t("settings.advanced.acceleration.transcribe.description")} grouped>
        <Dropdown
          label={t("settings.advanced.acceleration.transcribe.title")}
          options={transcribe}
          selectedValue={shown}
          disabled={isUpdating("transcribe_accelerator") || isUpdating("transcribe_gpu_device")}
          onSelect={(v) => void choose(v)}
        />
      </SettingContainer>
      {ort.length > 2 && (
        <Select
          setting="ort_accelerator"
          title={t("settings.advanced.acceleration.ort.title")}
          description={t("settings.advanced.acceleration.ort.description")}
          options={ort}
          fallback="auto"
        />
      )}
    </>
  );
}

function UnloadModel() {
  const { t } = useTranslation();
  const { getSetting } = useSettings();
  const keys = ["never", "immediately", "min2", "min5", "min10", "min15", "hour1"];
  if (getSetting("debug_mode")) keys.push("sec15");
  const choose = async (timeout: string) => {
    try {
      await callPlain("set_model_unload_timeout", { timeout });
      const s = useSettingsStore.getState();
      if (s.settings) s.setSettings({ ...s.settings, model_unload_timeout: timeout as never });
    } catch (error) {
      console.error("Failed to update model unload timeout:", error);
    }
  };
  return (
    <SettingContainer title={t("settings.advanced.modelUnload.title")} description={t("settings.advanced.modelUnload.description")} grouped>
      <Dropdown
        label={t("settings.advanced.modelUnload.title")}
        options={keys.map((k) => ({ value: k, label: t(`settings.advanced.modelUnload.options.${k}`) }))}
        selectedValue={getSetting("model_unload_timeout") ?? "never"}
        onSelect={(v) => void choose(v)}
      />
    </SettingContainer>
  );
}

export function AdvancedSettings() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const platform = platformName();
  const style = getSetting("overlay_style") ?? "live";
  const limit = getSetting("history_limit") ?? 5;
  return (
    <SectionPage titleKey="sidebar.advanced">
      <SettingsGroup title={t("settings.advanced.groups.app")}>
        <SettingSwitch setting="start_hidden" label={t("settings.advanced.startHidden.label")} description={t("settings.advanced.startHidden.description")} position="bottom" />
        <SettingSwitch setting="autostart_enabled" label={t("settings.advanced.autostart.label")} description={t("settings.advanced.autostart.description", { appName })} />
        <SettingSwitch setting="show_tray_icon" label={t("settings.advanced.showTrayIcon.label")} description={t("settings.advanced.showTrayIcon.description", { appName })} fallback position="bottom" />
        <Select
          setting="overlay_style"
          title={t("settings.advanced.overlay.style.title")}
          description={t("settings.advanced.overlay.style.description")}
          fallback="live"
          options={["none", "minimal", "live"].map((v) => ({ value: v, label: t(`settings.advanced.overlay.style.options.${v}`) }))}
        />
        {style !== "none" && (
          <SettingContainer title={t("settings.advanced.overlay.position.title")} description={t("settings.advanced.overlay.position.description")} grouped>
            <Dropdown
              label={t("settings.advanced.overlay.position.title")}
              options={["bottom", "top"].map((v) => ({ value: v, label: t(`settings.advanced.overlay.position.options.${v}`) }))}
              selectedValue={getSetting("overlay_position") === "top" ? "top" : "bottom"}
              disabled={isUpdating("overlay_position")}
              onSelect={(v) => void updateSetting("overlay_position", v as never)}
            />
          </SettingContainer>
        )}
        <UnloadModel />
        <SettingSwitch setting="experimental_enabled" label={t("settings.advanced.experimentalToggle.label")} description={t("settings.advanced.experimentalToggle.description")} />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.output")}>
        <PasteMethod />
        {platform === "linux" && getSetting("paste_method") === "direct" && <TypingTool />}
        <Select
          setting="clipboard_handling"
          title={t("settings.advanced.clipboardHandling.title")}
          description={t("settings.advanced.clipboardHandling.description")}
          fallback="dont_modify"
          options={[
            { value: "dont_modify", label: t("settings.advanced.clipboardHandling.options.dontModify") },
            { value: "copy_to_clipboard", label: t("settings.advanced.clipboardHandling.options.copyToClipboard") },
          ]}
        />
        <AutoSubmit />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.transcription")}>
        <SettingSwitch setting="vad_enabled" label={t("settings.advanced.voiceActivityDetection.title")} description={t("settings.advanced.voiceActivityDetection.description")} fallback />
        <SettingSwitch setting="filler_word_removal_enabled" label={t("settings.advanced.fillerWordRemoval.title")} description={t("settings.advanced.fillerWordRemoval.description")} fallback />
        <ToggleSwitch
          grouped
          label="Cloud Transcription"
          description="Use cloud-based API (Gemini, OpenAI Whisper, ElevenLabs) instead of local models. Requires an API key and internet connection."
          checked={getSetting("transcription_source") === "api"}
          isUpdating={isUpdating("transcription_source")}
          onChange={(on) => void updateSetting("transcription_source", on ? "api" : "local")}
        />
        <CustomWords />
        <SettingSwitch setting="append_trailing_space" label={t("settings.debug.appendTrailingSpace.label")} description={t("settings.debug.appendTrailingSpace.description")} />
      </SettingsGroup>
      <SettingsGroup title={t("settings.advanced.groups.history")}>
        <HistoryLimit />
        <Select
          setting="recording_retention_period"
          title={t("settings.debug.recordingRetention.title")}
          description={t("settings.debug.recordingRetention.description")}
          placeholder={t("settings.debug.recordingRetention.placeholder")}
          fallback="never"
          options={[
            { value: "never", label: t("settings.debug.recordingRetention.never") },
            { value: "preserve_limit", label: t("settings.debug.recordingRetention.preserveLimit", { count: limit }) },
            { value: "days3", label: t("settings.debug.recordingRetention.days3") },
            { value: "weeks2", label: t("settings.debug.recordingRetention.weeks2") },
            { value: "months3", label: t("settings.debug.recordingRetention.months3") },
          ]}
        />
      </SettingsGroup>
      {getSetting("experimental_enabled") && (
        <SettingsGroup title={t("settings.advanced.groups.experimental")}>
          <SettingSwitch setting="post_process_enabled" label={t("settings.debug.postProcessingToggle.label")} description={t("settings.debug.postProcessingToggle.description")} />
          <KeyboardImplementation />
          <Accelerators />
          <SettingSwitch setting="lazy_stream_close" label={t("settings.advanced.lazyStreamClose.label")} description={t("settings.advanced.lazyStreamClose.description")} />
        </SettingsGroup>
      )}
    </SectionPage>
  );
}
