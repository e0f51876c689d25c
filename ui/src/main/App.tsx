import { Activity, Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { toast, Toaster } from "sonner";
import { callWrapped } from "../shared/bindings";
import { brandConfig } from "../shared/brand";
import { applyLanguageAttributes, i18n } from "../shared/i18n";
import { getLanguageDirection } from "../shared/languages";
import { platformName } from "../shared/platform";
import { listen, type UnlistenFn } from "../shared/shell";
import { Spinner } from "./controls/inputs";
import { checkOnboardingStatus, type OnboardingStep } from "./onboarding/onboarding";
import { ModelOnboarding } from "./onboarding/ModelOnboarding";
import { PermissionOnboarding } from "./onboarding/PermissionOnboarding";
import { Footer } from "./shell/Footer";
import { KeyboardShortcutsDialog } from "./shell/KeyboardShortcutsDialog";
import { AccessibilityPermissionBanner, SecureInputBanner } from "./shell/Banners";
import { micLevelArrived, RecordingFrame, resetRecordingMark } from "./shell/recordingMark";
import { SectionBoundary } from "./shell/SectionBoundary";
import { SECTIONS, type SectionId } from "./shell/sections";
import { Sidebar } from "./shell/Sidebar";
import { formatBinding } from "./shortcut/keys";
import { problemCause, problemWords, useShortcutProblems, type ShortcutProblem } from "./shortcut/problems";
import { TOAST_EVENTS, toastFor } from "./shell/toasts";
import { useSettingsStore } from "./stores/settingsStore";
import { ErrorBoundary, WhatsNewController } from "./updates/WhatsNew";

const SPINNER_AFTER_MS = 500;

export const STORAGE_TOAST_ID = "settings-unstorable";
export const KEPT_ASIDE_TOAST_ID = "settings-kept-aside";

const untilDismissed = (id: string) => ({ id, duration: Infinity, closeButton: true });

// A settings file and a reason from the back end, or nothing to tell.
async function settingsNotice(command: string): Promise<[string, string] | null> {
  try {
    const reply = await callWrapped<string[]>(command);
    if (reply.status !== "ok" || !Array.isArray(reply.data) || reply.data.length < 2) return null;
    return [reply.data[0]!, reply.data[1]!];
  } catch {
    // An older back end without the question: nothing to tell.
    return null;
  }
}

// A file path in a notice is a block of its own that reads left to right: wrapped inside a
// right-to-left line, its "-" and "." would land at the wrong line ends. The isolates put around
// it as a value go with it.
export function withPathBlock(text: string, path: string): ReactNode {
  const parts = text.split(path);
  if (!path || parts.length < 2) return text;
  return parts.map((part, i) => (
    <span key={i}>
      {i > 0 && (
        <span dir="ltr" className="block text-start [overflow-wrap:anywhere]">
          {/* A long path wraps after a folder's slash before it wraps inside a name. */}
          {path.split("/").map((name, n) => (
            <Fragment key={n}>
              {n > 0 && (
                <>
                  /<wbr />
                </>
              )}
              {name}
            </Fragment>
          ))}
        </span>
      )}
      {part.replace(/^\u2069/, "").replace(/\u2068$/, "")}
    </span>
  ));
}

// Settings that cannot reach their file are lost at exit: the window says so, once, until
// the user dismisses it.
export async function showStorageProblem(): Promise<void> {
  const notice = await settingsNotice("get_settings_storage_problem");
  if (!notice) return;
  const [file, reason] = notice;
  // Most reasons name the file already; it is not said twice.
  const detail = reason.includes(file) ? "notices.settingsUnstorable.detailNamed" : "notices.settingsUnstorable.detail";
  toast.error(i18n.t("notices.settingsUnstorable.title"), {
    ...untilDismissed(STORAGE_TOAST_ID),
    description: withPathBlock(i18n.t(detail, { appName: brandConfig.app.name, file, reason }), file),
  });
}

// A settings file that could not be read was kept aside and the defaults are in use: the
// window says so, once, and where the old file is, until the user dismisses it.
export async function showKeptAsideSettings(): Promise<void> {
  const notice = await settingsNotice("get_settings_kept_aside");
  if (!notice) return;
  const [file, reason] = notice;
  toast.warning(i18n.t("notices.settingsKeptAside.title"), {
    ...untilDismissed(KEPT_ASIDE_TOAST_ID),
    description: withPathBlock(i18n.t("notices.settingsKeptAside.detail", { file, reason }), file),
  });
}

// A shortcut whose keys could not be taken (another program holds them) does nothing when
// pressed: the window says which one and why, in words, and leads to where it is set.
export function showShortcutProblem(id: string, problem: ShortcutProblem, open: (section: SectionId) => void): void {
  useShortcutProblems.getState().failed(id, problem);
  const name = i18n.t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: id });
  toast.error(i18n.t("notices.shortcutUnavailable.title", { name, keys: formatBinding(problem.binding) }), {
    id: `shortcut-unavailable-${id}`,
    description: problemWords(i18n.t.bind(i18n), problem),
    duration: Infinity,
    closeButton: true,
    action: {
      label: i18n.t("notices.shortcutUnavailable.open"),
      onClick: () => open(id === "transcribe_with_post_process" ? "postprocessing" : "general"),
    },
  });
}

function shortcutRestored(id: string): void {
  useShortcutProblems.getState().restored(id);
  toast.dismiss(`shortcut-unavailable-${id}`);
}

async function showShortcutProblems(open: (section: SectionId) => void): Promise<void> {
  try {
    const reply = await callWrapped<string[]>("get_shortcut_problems");
    if (reply.status !== "ok" || !Array.isArray(reply.data)) return;
    const d = reply.data;
    for (let i = 0; i + 3 < d.length; i += 4)
      showShortcutProblem(d[i]!, { binding: d[i + 1]!, cause: problemCause(d[i + 2]), error: d[i + 3]! }, open);
  } catch {
    // An older back end without the question: nothing to tell.
  }
}

function isTextEntry(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || (el as HTMLElement).isContentEditable;
}

// Dictation needs input simulation and the global shortcuts; both are safe to repeat.
async function completeOnboarding(t: (k: string, o?: Record<string, unknown>) => string) {
  const store = useSettingsStore.getState();
  const start = async (command: string) => {
    try {
      const reply = await callWrapped(command);
      if (reply.status === "error") throw reply.error;
    } catch (error) {
      console.error("Failed to initialize:", error);
      // Without them no shortcut starts a dictation, so the user must know.
      toast.error(t("notices.initializeFailed", { error: String(error) }));
    }
  };
  await Promise.all([
    start("initialize_input_simulation"),
    start("initialize_shortcuts"),
    store.refreshAudioDevices(),
    store.refreshOutputDevices(),
  ]);
}

export function App() {
  const { t } = useTranslation();
  const [step, setStep] = useState<OnboardingStep>(null);
  const [completedBefore, setCompletedBefore] = useState(false);
  const [active, setActive] = useState<SectionId>("general");
  const [helpOpen, setHelpOpen] = useState(false);
  const [slow, setSlow] = useState(false);
  const [dir, setDir] = useState(getLanguageDirection(i18n.language));
  const completionStarted = useRef(false);
  // A section once drawn stays drawn while hidden (its effects stopped): each visit drew it anew
  // before, and WebKit gave the discarded copies back only when a full collection came.
  const [visited, setVisited] = useState<ReadonlySet<SectionId>>(() => new Set());
  if (!visited.has(active)) setVisited(new Set(visited).add(active));

  useEffect(() => {
    document.title = brandConfig.app.name;
    let live = true;
    void checkOnboardingStatus().then((r) => {
      if (!live) return;
      setCompletedBefore(r.completedBefore);
      setStep(r.step);
    });
    const spinner = setTimeout(() => setSlow(true), SPINNER_AFTER_MS);
    void showStorageProblem();
    void showKeptAsideSettings();
    void showShortcutProblems(setActive);

    const offs: Promise<UnlistenFn>[] = [];
    offs.push(
      listen<{ id?: string; binding?: string; error?: string; cause?: string }>("shortcut-registration-failed", ({ payload }) => {
        if (payload?.id)
          showShortcutProblem(
            payload.id,
            { binding: payload.binding ?? "", cause: problemCause(payload.cause), error: payload.error ?? "" },
            setActive,
          );
      }),
      listen<{ id?: string }>("shortcut-registration-restored", ({ payload }) => {
        if (payload?.id) shortcutRestored(payload.id);
      }),
      listen("mic-level", micLevelArrived),
    );
    for (const name of TOAST_EVENTS)
      offs.push(
        listen(name, ({ payload }) => {
          const text = toastFor(i18n.t.bind(i18n), name, payload, platformName());
          if (text)
            toast.error(text.title, {
              ...(text.description ? { description: text.description } : {}),
              ...(text.id ? { id: text.id } : {}),
            });
        }),
      );

    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "d") {
        e.preventDefault();
        const s = useSettingsStore.getState();
        void s.updateSetting("debug_mode", !(s.settings?.debug_mode ?? false));
      } else if (e.key === "?" && !isTextEntry(document.activeElement)) {
        e.preventDefault();
        setHelpOpen((o) => !o);
      }
    };
    document.addEventListener("keydown", onKey);

    const onLanguage = (code: string) => {
      applyLanguageAttributes(code);
      setDir(getLanguageDirection(code));
    };
    i18n.on("languageChanged", onLanguage);
    return () => {
      live = false;
      clearTimeout(spinner);
      resetRecordingMark();
      for (const off of offs) void off.then((f) => f());
      document.removeEventListener("keydown", onKey);
      i18n.off("languageChanged", onLanguage);
    };
  }, []);

  useEffect(() => {
    if (step !== "done" || completionStarted.current) return;
    completionStarted.current = true;
    void completeOnboarding(t);
  }, [step, t]);

  const permissionsDone = useCallback(() => setStep(completedBefore ? "done" : "model"), [completedBefore]);
  const modelChosen = useCallback(() => setStep("done"), []);
  const closeHelp = useCallback(() => setHelpOpen(false), []);

  if (step === null)
    return slow ? (
      <div className="flex h-full items-center justify-center">
        <Spinner size={28} label={t("a11y.loading")} />
      </div>
    ) : null;

  const toaster = (
    <Toaster
      position="bottom-right"
      visibleToasts={3}
      duration={4000}
      gap={14}
      dir={dir}
      toastOptions={{
        unstyled: true,
        classNames: {
          toast:
            "glass flex w-[356px] flex-wrap items-start gap-[11.25px] rounded-2xl border px-[15px] py-[11.25px] text-sm shadow-2xl",
          // The toast's own style lets text break anywhere, even inside a word; labels wrap
          // only between words, and other text only where a word is wider than the toast.
          // A button that leaves the text too little room goes to a line of its own.
          content: "min-w-0 flex-[1_1_12rem]",
          title: "font-medium [overflow-wrap:break-word]",
          description: "text-mid-gray [overflow-wrap:break-word]",
          error: "border-brand-error/30",
          success: "border-brand-success/30",
          warning: "border-brand-warning/30",
          info: "border-logo-primary/30",
          actionButton:
            "ms-auto max-w-full rounded-md border border-mid-gray/30 px-2 py-0.5 text-xs [overflow-wrap:normal] hover:border-logo-primary",
        },
      }}
    />
  );

  if (step === "accessibility")
    return (
      <>
        <PermissionOnboarding onComplete={permissionsDone} />
        {toaster}
      </>
    );
  if (step === "model")
    return (
      <>
        <ModelOnboarding onModelSelected={modelChosen} />
        {toaster}
      </>
    );

  const section = SECTIONS.find((s) => s.id === active) ?? SECTIONS[0]!;
  return (
    <RecordingFrame dir={dir}>
      <ErrorBoundary name="What's New">
        <WhatsNewController />
      </ErrorBoundary>
      <div className="flex min-h-0 flex-1">
        <Sidebar active={active} onChange={setActive} />
        <main className="min-w-0 flex-1 overflow-y-auto">
          <div className="mx-auto flex flex-col items-center gap-[15px] p-[15px]">
            <AccessibilityPermissionBanner />
            <SecureInputBanner />
            {SECTIONS.filter((s) => s === section || visited.has(s.id)).map((s) => (
              <Activity key={s.id} mode={s === section ? "visible" : "hidden"}>
                <SectionBoundary name={s.id} shown={s === section} message={t("notices.sectionFailed")}>
                  <s.component />
                </SectionBoundary>
              </Activity>
            ))}
          </div>
        </main>
      </div>
      <Footer />
      <KeyboardShortcutsDialog open={helpOpen} onClose={closeHelp} />
      {toaster}
    </RecordingFrame>
  );
}
