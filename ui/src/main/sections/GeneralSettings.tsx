import { useEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { ChevronDown } from "lucide-react";
import { callWrapped } from "../../shared/bindings";
import { platformName } from "../../shared/platform";
import type { ModelInfo } from "../../shared/types";
import { Dropdown, ResetButton, Slider, Spinner, useRowValueName } from "../controls/inputs";
import { SearchList, useMouseDownOutside } from "../controls/SearchList";
import { SettingContainer } from "../controls/SettingContainer";
import { SettingsGroup } from "../controls/SettingsGroup";
import { baseCode, SPEECH_LANGUAGES, speechLanguageLabel } from "../models/speechLanguages";
import { ShortcutInput } from "../shortcut/ShortcutInput";
import { useModelStore } from "../stores/modelStore";
import { useSettings } from "../stores/settingsStore";
import { SectionPage } from "./SectionPage";
import { SettingSwitch } from "./SettingSwitch";

// What the language button shows and which entries it offers, for the model's languages.
export function languageChoices(stored: string | undefined, model: Pick<ModelInfo, "supported_languages" | "supports_language_detection"> | undefined) {
  const value = stored ?? "auto";
  const offered = (model?.supported_languages ?? []).map(baseCode);
  const detects = model?.supports_language_detection ?? true;
  const has = (code: string) => offered.includes(baseCode(code));
  let shown: string;
  if (offered.length === 0 || (value !== "auto" && has(value))) shown = value;
  else if (detects) shown = "auto";
  else if (has("en")) shown = "en";
  else shown = offered[0]!;
  const entries = SPEECH_LANGUAGES.filter(([code]) => {
    if (code === "zh") return false;
    if (offered.length === 0) return true;
    return code === "auto" ? detects : has(code);
  });
  return { shown, entries };
}

function LanguageSelector({ model }: { model: ModelInfo | undefined }) {
  const { t } = useTranslation();
  const { getSetting, updateSetting, resetSetting, isUpdating } = useSettings();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [rect, setRect] = useState<{ top: number; left: number; width: number } | null>(null);
  const name = useRowValueName(t("settings.general.language.title"));
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const busy = isUpdating("selected_language");
  const { shown, entries } = languageChoices(getSetting("selected_language"), model);
  const needle = search.toLowerCase();
  const result = entries.filter(([, label]) => label.toLowerCase().includes(needle));

  const close = () => {
    setOpen(false);
    setSearch("");
  };
  const choose = (code: string) => {
    void updateSetting("selected_language", code);
    close();
  };

  useMouseDownOutside(open, [button, panel], close);

  return (
    <SettingContainer title={t("settings.general.language.title")} description={t("settings.general.language.description")} grouped>
      <div className="relative">
        <button
          ref={button}
          type="button"
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-labelledby={name.labelledBy}
          disabled={busy}
          onClick={() => {
            if (busy) return;
            if (open) return close();
            const r = button.current!.getBoundingClientRect();
            setRect({ top: r.bottom + 4, left: r.left, width: r.width });
            setOpen(true);
          }}
          className="flex min-w-[200px] items-center justify-between gap-2 rounded-md border border-mid-gray/30 bg-background px-3 py-1.5 text-sm disabled:opacity-50"
        >
          <span id={name.valueId} className="clip-room truncate">{speechLanguageLabel(shown) ?? t("settings.general.language.auto")}</span>
          <ChevronDown size={14} aria-hidden="true" />
        </button>
        {name.rowName}
        {busy && (
          <span className="absolute inset-0 flex items-center justify-center">
            <Spinner />
          </span>
        )}
      </div>
      <ResetButton onClick={() => void resetSetting("selected_language")} disabled={busy} />
      {open &&
        rect &&
        createPortal(
          <div
            ref={panel}
            className="fixed z-50 flex max-h-[240px] flex-col rounded-md border border-mid-gray/30 bg-background shadow-lg"
            style={{ top: rect.top, left: rect.left, width: rect.width }}
          >
            <SearchList
              search={search}
              onSearch={setSearch}
              rows={result}
              selected={shown}
              onChoose={choose}
              onClose={close}
              placeholder={t("settings.general.language.searchPlaceholder")}
              listLabel={t("settings.general.language.title")}
              emptyText={result.length === 0 ? t("settings.general.language.noResults") : undefined}
            />
          </div>,
          document.body,
        )}
    </SettingContainer>
  );
}

function ChannelSelector() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating, isLoading } = useSettings();
  const stored = getSetting("selected_microphone");
  const device = !stored || stored === "Default" ? "default" : stored;
  const [count, setCount] = useState(1);
  useEffect(() => {
    let current = true;
    setCount(1);
    callWrapped<number>("get_microphone_channels", { deviceName: device }).then(
      (reply) => {
        if (!current) return;
        if (reply.status === "ok") setCount(Number(reply.data) || 1);
        else console.error("Failed to read the microphone's channels:", reply.error);
      },
      (error) => console.error("Failed to read the microphone's channels:", error),
    );
    return () => {
      current = false;
    };
  }, [device]);
  if (count <= 1) return null;
  const channel = getSetting("selected_channel");
  const selected = channel === null || channel === undefined || channel >= count ? "average" : String(channel);
  const options = [
    { value: "average", label: t("settings.sound.channel.average") },
    ...Array.from({ length: count }, (_, i) => ({ value: String(i), label: t("settings.sound.channel.channel", { n: i + 1 }) })),
  ];
  return (
    <SettingContainer title={t("settings.sound.channel.title")} description={t("settings.sound.channel.description")} grouped>
      <Dropdown
        label={t("settings.sound.channel.title")}
        options={options}
        selectedValue={selected}
        disabled={isUpdating("selected_channel") || isLoading}
        onSelect={(v) => void updateSetting("selected_channel", v === "average" ? null : Number(v))}
      />
    </SettingContainer>
  );
}

function DeviceSelector({ kind }: { kind: "microphone" | "outputDevice" }) {
  const { t } = useTranslation();
  const s = useSettings();
  const key = kind === "microphone" ? "selected_microphone" : "selected_output_device";
  const devices = kind === "microphone" ? s.audioDevices : s.outputDevices;
  const off = kind === "outputDevice" && !s.audioFeedbackEnabled;
  const busy = s.isUpdating(key);
  const stored = s.getSetting(key);
  const selected = !stored || stored === "default" ? "Default" : stored;
  return (
    <SettingContainer
      title={t(`settings.sound.${kind}.title`)}
      description={t(`settings.sound.${kind}.description`)}
      grouped
      disabled={off}
    >
      <Dropdown
        label={t(`settings.sound.${kind}.title`)}
        options={devices.map((d) => ({ value: d.name, label: d.name }))}
        selectedValue={selected}
        placeholder={t(s.isLoading || devices.length === 0 ? `settings.sound.${kind}.loading` : `settings.sound.${kind}.placeholder`)}
        disabled={busy || s.isLoading || devices.length === 0 || off}
        onRefresh={kind === "microphone" ? s.refreshAudioDevices : s.refreshOutputDevices}
        onSelect={(v) => void s.updateSetting(key, v)}
      />
      <ResetButton onClick={() => void s.resetSetting(key)} disabled={busy || s.isLoading || off} />
    </SettingContainer>
  );
}

export function GeneralSettings() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, audioFeedbackEnabled } = useSettings();
  const models = useModelStore((s) => s.models);
  const currentId = useModelStore((s) => s.currentModel);
  const model = useMemo(() => models.find((m) => m.id === currentId), [models, currentId]);
  const ptt = getSetting("push_to_talk") ?? false;
  const showLanguage =
    !!model &&
    (model.supports_language_selection ||
      (() => {
        const bases = [...new Set(model.supported_languages.map(baseCode))];
        return bases.length === 1 && bases[0] === "zh";
      })());
  const showTranslate = !!model?.supports_translation;
  const volume = getSetting("audio_feedback_volume") ?? 0.5;
  return (
    <SectionPage titleKey="settings.general.title">
      <SettingsGroup title={t("settings.general.title")}>
        <ShortcutInput shortcutId="transcribe" grouped />
        <SettingSwitch setting="push_to_talk" label={t("settings.general.pushToTalk.label")} description={t("settings.general.pushToTalk.description")} />
        {platformName() !== "linux" && !ptt && <ShortcutInput shortcutId="cancel" grouped />}
      </SettingsGroup>
      {model && (showLanguage || showTranslate) && (
        <SettingsGroup title={t("settings.modelSettings.title", { model: model.name })}>
          {showLanguage && <LanguageSelector model={model} />}
          {showTranslate && (
            <SettingSwitch setting="translate_to_english" label={t("settings.advanced.translateToEnglish.label")} description={t("settings.advanced.translateToEnglish.description")} />
          )}
        </SettingsGroup>
      )}
      <SettingsGroup title={t("settings.sound.title")}>
        <DeviceSelector kind="microphone" />
        <ChannelSelector />
        <SettingSwitch setting="mute_while_recording" label={t("settings.debug.muteWhileRecording.label")} description={t("settings.debug.muteWhileRecording.description")} />
        <SettingSwitch setting="audio_feedback" label={t("settings.sound.audioFeedback.label")} description={t("settings.sound.audioFeedback.description")} />
        <DeviceSelector kind="outputDevice" />
        <Slider
          grouped
          label={t("settings.sound.volume.title")}
          description={t("settings.sound.volume.description")}
          min={0}
          max={1}
          step={0.01}
          value={volume}
          disabled={!audioFeedbackEnabled}
          formatValue={(v) => `${Math.round(v * 100)}%`}
          onChange={(v) => void updateSetting("audio_feedback_volume", v)}
        />
      </SettingsGroup>
    </SectionPage>
  );
}
