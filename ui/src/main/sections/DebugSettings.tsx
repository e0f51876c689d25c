import { Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Play } from "lucide-react";
import { callWrapped } from "../../shared/bindings";
import { brandConfig } from "../../shared/brand";
import { platformName } from "../../shared/platform";
import { listen } from "../../shared/shell";
import type { KeyboardDiagnosticReport } from "../../shared/types";
import { Button, Dropdown, ResetButton, Slider } from "../controls/inputs";
import { SettingContainer } from "../controls/SettingContainer";
import { SettingsGroup } from "../controls/SettingsGroup";
import { useSettings, useSettingsStore } from "../stores/settingsStore";
import { latestReleaseNote, type ReleaseNote } from "../updates/releaseNotes";
import { LazyWhatsNewDialog } from "../updates/WhatsNew";
import { SectionPage } from "./SectionPage";
import { SettingSwitch } from "./SettingSwitch";

const appName = brandConfig.app.name;
export const LOG_CAP = 1000;
const FLUSH_MS = 250;
const FOLLOW_WITHIN_PX = 24;

export interface LogEntry {
  seq: number;
  level: number;
  time: string;
  message: string;
}

const TAGS: Record<number, [string, string]> = {
  1: ["TRACE", "text-mid-gray"],
  2: ["DEBUG", "text-sky-500"],
  3: ["INFO", "text-emerald-500"],
  4: ["WARN", "text-amber-500"],
  5: ["ERROR", "text-red-500"],
};
export const levelTag = (level: number) => TAGS[level] ?? ["LOG", "text-mid-gray"];

const clock = (d: Date) => [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");

// Records collect in a buffer; the view takes them in batches four times a second.
export function LiveLogViewer() {
  const { t } = useTranslation();
  const [shown, setShown] = useState<LogEntry[]>([]);
  const [paused, setPaused] = useState(false);
  const [copied, setCopied] = useState(false);
  const buffer = useRef<LogEntry[]>([]);
  const seq = useRef(0);
  const follow = useRef(true);
  const box = useRef<HTMLDivElement>(null);
  const pausedRef = useRef(false);
  pausedRef.current = paused;

  useEffect(() => {
    const off = listen<{ level: number; message: string }>("log://log", ({ payload }) => {
      buffer.current.push({ seq: seq.current++, level: Number(payload?.level), time: clock(new Date()), message: String(payload?.message ?? "") });
      if (buffer.current.length > LOG_CAP) buffer.current.splice(0, buffer.current.length - LOG_CAP);
    });
    const tick = setInterval(() => {
      if (pausedRef.current || buffer.current.length === 0) return;
      const batch = buffer.current;
      buffer.current = [];
      setShown((list) => {
        const next = list.concat(batch);
        return next.length > LOG_CAP ? next.slice(next.length - LOG_CAP) : next;
      });
    }, FLUSH_MS);
    return () => {
      clearInterval(tick);
      void off.then((f) => f());
      // Kept hidden, the section would hold the lines until its next visit.
      buffer.current = [];
      setShown([]);
    };
  }, []);

  useLayoutEffect(() => {
    if (follow.current && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown]);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(shown.map((e) => `${e.time} ${levelTag(e.level)[0]} ${e.message}`).join("\n"));
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (error) {
      console.error("Failed to copy logs:", error);
    }
  };
  return (
    <SettingContainer title={t("settings.debug.liveLogs.title")} description={t("settings.debug.liveLogs.description")} grouped layout="stacked">
      <div className="flex flex-col gap-2">
        <div className="flex items-center justify-between text-xs">
          <span className="flex items-center gap-1" data-testid="log-status">
            <span aria-hidden="true" className={`h-2 w-2 rounded-full ${paused ? "bg-mid-gray" : "animate-pulse bg-green-500"}`} />
            {paused ? t("settings.debug.liveLogs.paused") : t("settings.debug.liveLogs.live")}
            <span aria-hidden="true">·</span>
            {t("settings.debug.liveLogs.lineCount", { count: shown.length })}
          </span>
          <span className="flex gap-1">
            <Button variant="secondary" size="sm" onClick={() => setPaused((p) => !p)}>
              {paused ? t("settings.debug.liveLogs.resume") : t("settings.debug.liveLogs.pause")}
            </Button>
            <Button variant="secondary" size="sm" disabled={shown.length === 0} onClick={() => void copy()}>
              {copied ? t("settings.debug.liveLogs.copied") : t("common.copy")}
            </Button>
            <Button
              variant="secondary"
              size="sm"
              disabled={shown.length === 0}
              onClick={() => {
                buffer.current = [];
                setShown([]);
                follow.current = true;
              }}
            >
              {t("common.clear")}
            </Button>
          </span>
        </div>
        <div
          ref={box}
          role="log"
          aria-label={t("settings.debug.liveLogs.title")}
          tabIndex={0}
          onScroll={(e) => {
            const el = e.currentTarget;
            follow.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_WITHIN_PX;
          }}
          className="h-[18rem] select-text overflow-y-auto rounded-md bg-[var(--color-log-surface)] p-2 font-mono text-xs"
        >
          {shown.length === 0 ? (
            <p className="text-mid-gray">{t("settings.debug.liveLogs.empty")}</p>
          ) : (
            shown.map((e) => {
              const [tag, colour] = levelTag(e.level);
              return (
                <div key={e.seq} className="flex gap-2">
                  <span className="shrink-0 text-mid-gray">{e.time}</span>
                  <span className={`w-14 shrink-0 ${colour}`}>{tag}</span>
                  <span className={`whitespace-pre-wrap break-words ${e.level === 2 ? "opacity-80" : ""} ${e.level >= 4 ? colour : ""}`}>{e.message}</span>
                </div>
              );
            })
          )}
        </div>
      </div>
    </SettingContainer>
  );
}

function WhatsNewPreview() {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const preview = () => {
    setBusy(true);
    try {
      const latest = latestReleaseNote();
      if (!latest) toast.info(t("settings.debug.whatsNewPreview.noNotes"));
      else setNote(latest);
    } catch (error) {
      console.error("Failed to preview release notes:", error);
      toast.error(t("settings.debug.whatsNewPreview.error"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SettingContainer title={t("settings.debug.whatsNewPreview.title")} description={t("settings.debug.whatsNewPreview.description")} grouped>
      <Button variant="secondary" size="sm" disabled={busy} onClick={preview}>
        {t("settings.debug.whatsNewPreview.button")}
      </Button>
      {note && (
        <Suspense fallback={null}>
          <LazyWhatsNewDialog note={note} open onDismiss={() => setNote(null)} />
        </Suspense>
      )}
    </SettingContainer>
  );
}

function MsSlider({ setting, titleKey, descriptionKey, min, max, step, fallback, format }: {
  setting: "word_correction_threshold" | "paste_delay_ms" | "paste_delay_after_ms" | "extra_recording_buffer_ms";
  titleKey: string; descriptionKey: string; min: number; max: number; step: number; fallback: number; format: (v: number) => string;
}) {
  const { t } = useTranslation();
  const { getSetting, updateSetting, resetSetting, isUpdating } = useSettings();
  return (
    <Slider
      grouped
      label={t(titleKey)}
      description={t(descriptionKey)}
      min={min}
      max={max}
      step={step}
      value={getSetting(setting) ?? fallback}
      formatValue={format}
      onChange={(v) => void updateSetting(setting, v)}
      onReset={() => void resetSetting(setting)}
      isResetting={isUpdating(setting)}
    />
  );
}

function SoundTheme() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating } = useSettings();
  const custom = useSettingsStore((s) => s.customSounds);
  const options = [
    { value: "marimba", label: "Marimba" },
    { value: "pop", label: "Pop" },
    ...(custom.start && custom.stop ? [{ value: "custom", label: "Custom" }] : []),
  ];
  const preview = async () => {
    const play = useSettingsStore.getState().playTestSound;
    await play("start");
    await play("stop");
  };
  return (
    <SettingContainer title={t("settings.debug.soundTheme.label")} description={t("settings.debug.soundTheme.description")} grouped>
      <Dropdown
        label={t("settings.debug.soundTheme.label")}
        options={options}
        selectedValue={getSetting("sound_theme") ?? "marimba"}
        disabled={isUpdating("sound_theme")}
        onSelect={(v) => void updateSetting("sound_theme", v as never)}
      />
      <Button variant="ghost" size="sm" title="Preview sound theme (plays start then stop)" aria-label="Preview sound theme (plays start then stop)" onClick={() => void preview()}>
        <Play size={14} aria-hidden="true" />
      </Button>
    </SettingContainer>
  );
}

function ClamshellMicrophone() {
  const { t } = useTranslation();
  const s = useSettings();
  const [laptop, setLaptop] = useState(false);
  useEffect(() => {
    let live = true;
    callWrapped<boolean>("is_laptop").then(
      (r) => live && setLaptop(r.status === "ok" && r.data === true),
      (error) => console.error("Failed to ask whether this is a laptop:", error),
    );
    return () => {
      live = false;
    };
  }, []);
  if (!laptop) return null;
  const stored = s.getSetting("clamshell_microphone");
  const busy = s.isUpdating("clamshell_microphone");
  const empty = s.audioDevices.length === 0;
  return (
    <SettingContainer title={t("settings.debug.clamshellMicrophone.title")} description={t("settings.debug.clamshellMicrophone.description")} grouped>
      <Dropdown
        label={t("settings.debug.clamshellMicrophone.title")}
        options={s.audioDevices.map((d) => ({ value: d.name, label: d.name }))}
        selectedValue={!stored || stored === "default" ? "Default" : stored}
        placeholder={s.isLoading || empty ? t("common.loading") : t("settings.sound.microphone.placeholder")}
        disabled={busy || s.isLoading || empty}
        onRefresh={s.refreshAudioDevices}
        onSelect={(v) => void s.updateSetting("clamshell_microphone", v)}
      />
      <ResetButton onClick={() => void s.resetSetting("clamshell_microphone")} disabled={busy || s.isLoading} />
    </SettingContainer>
  );
}

export function diagnosticVerdict(t: (k: string, o?: Record<string, unknown>) => string, r: KeyboardDiagnosticReport): string {
  if (r.secure_input_enabled && r.key_down === 0) return t("settings.debug.keyboardDiagnostic.verdictBlocked");
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return t("settings.debug.keyboardDiagnostic.verdictSuspicious");
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return t("settings.debug.keyboardDiagnostic.verdictNoEvents");
  return t("settings.debug.keyboardDiagnostic.verdictOk", { appName });
}

function KeyboardDiagnostic() {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<KeyboardDiagnosticReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setReport(null);
    setError(null);
    setRunning(true);
    try {
      const reply = await callWrapped<KeyboardDiagnosticReport>("run_keyboard_diagnostic", { durationSecs: 10 });
      if (reply.status === "ok") setReport(reply.data);
      else setError(reply.error);
    } catch (e) {
      setError(String(e));
    } finally {
      setRunning(false);
    }
  };
  const k = "settings.debug.keyboardDiagnostic";
  return (
    <div className="flex flex-col gap-2 px-4 py-2">
      <h3 className="text-sm font-medium">{t(`${k}.title`)}</h3>
      <p className="text-xs text-mid-gray">{t(`${k}.description`, { appName })}</p>
      <Button variant="secondary" size="sm" disabled={running} onClick={() => void run()} className="self-start">
        {t(`${k}.run`)}
      </Button>
      {running && <p className="animate-pulse text-xs">{t(`${k}.running`)}</p>}
      {error && <p className="text-xs text-red-500">{t(`${k}.failed`, { error })}</p>}
      {report && (
        <pre className="rounded bg-mid-gray/10 p-2 font-mono text-xs">
          {`${t(`${k}.secureInputLabel`)}: ${
            report.secure_input_enabled
              ? `${t(`${k}.enabled`)} — ${report.culprit_name ? t(`${k}.holder`, { name: report.culprit_name, pid: report.culprit_pid }) : t(`${k}.holderUnknown`)}`
              : t(`${k}.disabled`)
          }\n${[
            [`${k}.keyDown`, report.key_down],
            [`${k}.keyUp`, report.key_up],
            [`${k}.flagsChanged`, report.flags_changed],
            [`${k}.mouse`, report.mouse],
          ]
            .map(([label, n]) => `${t(label as string)}: ${n}`)
            .join(" · ")}\n${diagnosticVerdict(t, report)}`}
        </pre>
      )}
    </div>
  );
}

export function DebugSettings() {
  const { t } = useTranslation();
  const { getSetting, updateSetting, isUpdating, isLoading } = useSettings();
  const platform = platformName();
  const level = getSetting("log_level") ?? "debug";
  // "60 ms": a space between number and unit, one that never parts them.
  const ms = (v: number) => `${v}\u00a0ms`;
  return (
    <SectionPage titleKey="settings.debug.title">
      <SettingsGroup title={t("settings.debug.title")}>
        <SettingContainer title={t("settings.debug.logLevel.title")} description={t("settings.debug.logLevel.description")} grouped>
          <Dropdown
            label={t("settings.debug.logLevel.title")}
            options={["error", "warn", "info", "debug", "trace"].map((v) => ({ value: v, label: v[0]!.toUpperCase() + v.slice(1) }))}
            selectedValue={level}
            disabled={isLoading || isUpdating("log_level")}
            onSelect={(v) => v !== level && void updateSetting("log_level", v as never)}
          />
        </SettingContainer>
        <WhatsNewPreview />
        <SettingSwitch setting="update_checks_enabled" label={t("settings.debug.updateChecks.label")} description={t("settings.debug.updateChecks.description", { appName })} fallback />
        <SoundTheme />
        <MsSlider setting="word_correction_threshold" titleKey="settings.debug.wordCorrectionThreshold.title" descriptionKey="settings.debug.wordCorrectionThreshold.description" min={0} max={1} step={0.01} fallback={0.18} format={(v) => v.toFixed(2)} />
        <MsSlider setting="paste_delay_ms" titleKey="settings.debug.pasteDelay.title" descriptionKey="settings.debug.pasteDelay.description" min={10} max={500} step={10} fallback={60} format={ms} />
        <MsSlider setting="paste_delay_after_ms" titleKey="settings.debug.pasteDelayAfter.title" descriptionKey="settings.debug.pasteDelayAfter.description" min={10} max={500} step={10} fallback={60} format={ms} />
        {(platform === "macos" || platform === "windows") && (
          <SettingSwitch setting="reliable_paste" label={t("settings.debug.reliablePaste.title")} description={t("settings.debug.reliablePaste.description", { appName })} />
        )}
        <MsSlider setting="extra_recording_buffer_ms" titleKey="settings.debug.recordingBuffer.title" descriptionKey="settings.debug.recordingBuffer.description" min={0} max={1500} step={50} fallback={0} format={ms} />
        <SettingSwitch setting="always_on_microphone" label={t("settings.debug.alwaysOnMicrophone.label")} description={t("settings.debug.alwaysOnMicrophone.description", { appName })} />
        <ClamshellMicrophone />
        {platform === "macos" && <KeyboardDiagnostic />}
        <LiveLogViewer />
      </SettingsGroup>
    </SectionPage>
  );
}

