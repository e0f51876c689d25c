import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { TriangleAlert } from "lucide-react";
import { toast } from "sonner";
import { callWrapped } from "../../shared/bindings";
import { brandConfig } from "../../shared/brand";
import { platformName } from "../../shared/platform";
import { listen, invoke, type UnlistenFn } from "../../shared/shell";
import { ResetButton } from "../controls/inputs";
import { SettingContainer, type DescriptionMode } from "../controls/SettingContainer";
import { useSettingsStore } from "../stores/settingsStore";
import { formatBinding, keyName, modifiersFirst } from "./keys";
import { problemWords, useShortcutProblems } from "./problems";

export interface ShortcutInputProps {
  shortcutId: string;
  descriptionMode?: DescriptionMode;
  grouped?: boolean;
  disabled?: boolean;
}

const logged = (what: string) => (error: unknown) => console.error(`Failed to ${what}:`, error);

// Row frame shared by both recorders, with the texts for bindings that cannot be shown.
function useRow(shortcutId: string) {
  const { t } = useTranslation();
  const isLoading = useSettingsStore((s) => s.isLoading);
  const bindings = useSettingsStore((s) => s.settings?.bindings);
  const updating = useSettingsStore((s) => s.isUpdating["binding_" + shortcutId] ?? false);
  const entry = bindings?.[shortcutId];
  const title = entry
    ? t(`settings.general.shortcut.bindings.${shortcutId}.name`, { defaultValue: entry.name })
    : t("settings.general.shortcut.title");
  const description = entry
    ? t(`settings.general.shortcut.bindings.${shortcutId}.description`, { defaultValue: entry.description })
    : !isLoading && bindings && Object.keys(bindings).length > 0
      ? t("settings.general.shortcut.notFound")
      : t("settings.general.shortcut.description");
  const fallback = isLoading ? t("settings.general.shortcut.loading") : !entry ? t("settings.general.shortcut.none") : null;
  // A problem with keys the binding no longer has is not this binding's.
  const current = useSettingsStore((s) => s.settings?.bindings?.[shortcutId]?.current_binding);
  const held = useShortcutProblems((s) => s.problems[shortcutId]);
  const noticeId = useId();
  const unavailable = held && held.binding === current ? problemWords(t, held) : null;
  const notice = unavailable ? (
    <p id={noticeId} className="mt-0.5 flex items-start gap-1 text-xs text-brand-error">
      <TriangleAlert size={14} role="img" aria-label={t("a11y.shortcutUnavailable")} className="mt-px shrink-0" />
      <span>{unavailable}</span>
    </p>
  ) : null;
  return { t, entry, title, description, fallback, updating, notice, describedBy: unavailable ? noticeId : undefined };
}

async function commitWithRestore(id: string, binding: string, prior: string, t: (k: string, o?: Record<string, unknown>) => string) {
  const { updateBinding } = useSettingsStore.getState();
  try {
    await updateBinding(id, binding);
  } catch (error) {
    toast.error(t("settings.general.shortcut.errors.set", { error: error instanceof Error ? error.message : String(error) }));
    if (prior) {
      try {
        await updateBinding(id, prior);
      } catch {
        toast.error(t("settings.general.shortcut.errors.reset"));
      }
    }
  }
}

async function restorePrior(id: string, prior: string, t: (k: string, o?: Record<string, unknown>) => string) {
  if (!prior) return;
  try {
    await useSettingsStore.getState().updateBinding(id, prior);
  } catch {
    toast.error(t("settings.general.shortcut.errors.restore"));
  }
}

function IdleBox({ binding, onStart, label, describedBy }: { binding: string; onStart: () => void; label: string; describedBy?: string | undefined }) {
  return (
    <button
      type="button"
      onClick={onStart}
      aria-label={label}
      aria-describedby={describedBy}
      aria-invalid={describedBy ? true : undefined}
      dir="ltr"
      className={`cursor-pointer rounded-md border px-2 py-1 font-mono text-sm whitespace-nowrap hover:border-logo-primary ${describedBy ? "border-brand-error" : "border-mid-gray/30"}`}
    >
      {formatBinding(binding)}
    </button>
  );
}

function CaptureBox({ text, boxRef }: { text: string; boxRef: React.Ref<HTMLDivElement> }) {
  return (
    <div
      ref={boxRef}
      role="status"
      aria-live="polite"
      data-capture="true"
      dir="ltr"
      className="rounded-md border border-logo-primary bg-logo-primary/10 px-2 py-1 font-mono text-sm whitespace-nowrap"
    >
      {text}
    </div>
  );
}

export function WebKeyShortcutInput({ shortcutId, descriptionMode = "tooltip", grouped = false, disabled = false }: ShortcutInputProps) {
  const { t, entry, title, description, fallback, updating, notice, describedBy } = useRow(shortcutId);
  const [editing, setEditing] = useState(false);
  const [recorded, setRecorded] = useState<string[]>([]);
  const held = useRef<string[]>([]);
  const recordedRef = useRef<string[]>([]);
  const prior = useRef("");
  const box = useRef<HTMLDivElement>(null);
  const ending = useRef(false);

  const finish = useCallback(async (commit: boolean) => {
    if (ending.current) return;
    ending.current = true;
    const keys = recordedRef.current;
    if (commit && useSettingsStore.getState().settings?.bindings?.[shortcutId])
      await commitWithRestore(shortcutId, modifiersFirst(keys), prior.current, t);
    else if (!commit) await restorePrior(shortcutId, prior.current, t);
    await callWrapped("resume_all_bindings").catch(logged("resume shortcuts"));
    held.current = [];
    recordedRef.current = [];
    prior.current = "";
    setRecorded([]);
    setEditing(false);
    ending.current = false;
  }, [shortcutId, t]);

  useEffect(() => {
    if (!editing) return;
    const os = platformName();
    const down = (e: KeyboardEvent) => {
      if (e.repeat) return;
      e.preventDefault();
      const name = keyName(e, os);
      if (!held.current.includes(name)) held.current = [...held.current, name];
      if (!recordedRef.current.includes(name)) {
        recordedRef.current = [...recordedRef.current, name];
        setRecorded(recordedRef.current);
      }
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      const name = keyName(e, os);
      held.current = held.current.filter((k) => k !== name);
      if (held.current.length === 0 && recordedRef.current.length > 0) void finish(true);
    };
    const click = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) void finish(false);
    };
    // A capture that can never see its key-up (window hidden or unfocused) must not leave
    // every shortcut suspended.
    const leave = () => void finish(false);
    const hidden = () => document.visibilityState === "hidden" && leave();
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("click", click, true);
    window.addEventListener("blur", leave);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("click", click, true);
      window.removeEventListener("blur", leave);
      document.removeEventListener("visibilitychange", hidden);
    };
  }, [editing, finish]);

  const start = async () => {
    if (editing || !entry) return;
    await callWrapped("suspend_all_bindings").catch(logged("suspend shortcuts"));
    prior.current = entry.current_binding ?? "";
    held.current = [];
    recordedRef.current = [];
    setRecorded([]);
    setEditing(true);
  };

  return (
    <SettingContainer title={title} description={description} descriptionMode={descriptionMode} grouped={grouped} disabled={disabled} notice={notice}>
      {fallback !== null ? (
        <span className="text-sm text-mid-gray">{fallback}</span>
      ) : (
        <>
          {editing ? (
            <CaptureBox
              boxRef={box}
              text={recorded.length ? formatBinding(recorded.join("+")) : t("settings.general.shortcut.pressKeys")}
            />
          ) : (
            <IdleBox binding={entry!.current_binding} onStart={() => void start()} label={`${title}: ${formatBinding(entry!.current_binding)}`} describedBy={describedBy} />
          )}
          <ResetButton
            label={t("a11y.resetShortcut")}
            disabled={updating}
            onClick={() => void useSettingsStore.getState().resetBinding(shortcutId)}
          />
        </>
      )}
    </SettingContainer>
  );
}

interface ListenerEvent {
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  hotkey_string: string;
}

export function TovikKeysShortcutInput({ shortcutId, descriptionMode = "tooltip", grouped = false, disabled = false }: ShortcutInputProps) {
  const { t, entry, title, description, fallback, updating, notice, describedBy } = useRow(shortcutId);
  const [recording, setRecording] = useState(false);
  const [display, setDisplay] = useState("");
  const prior = useRef("");
  const box = useRef<HTMLDivElement>(null);
  const off = useRef<UnlistenFn | null>(null);
  const seen = useRef({ last: "", withKey: "", modsOnly: "" });
  const done = useRef(false);

  const stop = useCallback(async () => {
    off.current?.();
    off.current = null;
    await callWrapped("stop_tovik_keys_recording").catch(logged("stop the key recorder"));
  }, []);

  const reset = () => {
    seen.current = { last: "", withKey: "", modsOnly: "" };
    prior.current = "";
    setDisplay("");
    setRecording(false);
  };

  const commit = useCallback(async (hotkey: string) => {
    if (done.current) return;
    done.current = true;
    await commitWithRestore(shortcutId, hotkey, prior.current, t);
    await stop();
    reset();
  }, [shortcutId, stop, t]);

  useEffect(() => {
    if (!recording) return;
    done.current = false;
    let alive = true;
    void listen<ListenerEvent>("tovik-keys-event", ({ payload: e }) => {
      if (!alive || done.current || !e) return;
      if (e.is_key_down) {
        if (!e.hotkey_string) return;
        seen.current.last = e.hotkey_string;
        if (e.key) seen.current.withKey = e.hotkey_string;
        else seen.current.modsOnly = e.hotkey_string;
        setDisplay(e.hotkey_string);
      } else if (e.key) {
        const hotkey = seen.current.withKey || e.hotkey_string;
        if (hotkey) void commit(hotkey);
      } else if ((e.modifiers ?? []).length === 0 && !seen.current.withKey && seen.current.modsOnly) {
        void commit(seen.current.modsOnly);
      }
    }).then((unlisten) => {
      if (alive) off.current = unlisten;
      else unlisten();
    });
    const click = (e: MouseEvent) => {
      if (box.current?.contains(e.target as Node) || done.current) return;
      done.current = true;
      void (async () => {
        await stop();
        await restorePrior(shortcutId, prior.current, t);
        reset();
      })();
    };
    window.addEventListener("click", click, true);
    return () => {
      alive = false;
      window.removeEventListener("click", click, true);
    };
  }, [recording, commit, stop, shortcutId, t]);

  // Removed while recording: the back end must stop recording and resume the shortcuts.
  useEffect(() => () => {
    if (off.current) void stop();
  }, [stop]);

  const start = async () => {
    if (recording || !entry) return;
    prior.current = entry.current_binding ?? "";
    try {
      const reply = await callWrapped("start_tovik_keys_recording", { bindingId: shortcutId });
      if (reply.status === "error") {
        if (reply.error.includes("secure-input-active"))
          toast.error(t("secureInput.recorderBlocked"), {
            action: {
              label: t("secureInput.learnMore"),
              onClick: () => void invoke("plugin:opener|open_url", { url: brandConfig.urls.troubleshooting }).catch(logged("open the help page")),
            },
          });
        else toast.error(t("settings.general.shortcut.errors.set", { error: reply.error }));
        return;
      }
      seen.current = { last: "", withKey: "", modsOnly: "" };
      setDisplay("");
      setRecording(true);
    } catch (error) {
      toast.error(t("settings.general.shortcut.errors.set", { error: String(error) }));
    }
  };

  return (
    <SettingContainer title={title} description={description} descriptionMode={descriptionMode} grouped={grouped} disabled={disabled} notice={notice}>
      {fallback !== null ? (
        <span className="text-sm text-mid-gray">{fallback}</span>
      ) : (
        <>
          {recording ? (
            <CaptureBox boxRef={box} text={display ? formatBinding(display) : t("settings.general.shortcut.pressKeys")} />
          ) : (
            <IdleBox binding={entry!.current_binding} onStart={() => void start()} label={`${title}: ${formatBinding(entry!.current_binding)}`} describedBy={describedBy} />
          )}
          <ResetButton
            label={t("a11y.resetShortcut")}
            disabled={updating}
            onClick={() => void useSettingsStore.getState().resetBinding(shortcutId)}
          />
        </>
      )}
    </SettingContainer>
  );
}

export function ShortcutInput(props: ShortcutInputProps) {
  const implementation = useSettingsStore((s) => s.settings?.keyboard_implementation);
  return implementation === "tovik_keys" ? <TovikKeysShortcutInput {...props} /> : <WebKeyShortcutInput {...props} />;
}
