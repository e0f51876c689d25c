import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { ChevronUp } from "lucide-react";
import { callPlain, callWrapped } from "../../shared/bindings";
import { listen } from "../../shared/shell";
import type { ModelInfo } from "../../shared/types";
import { useMouseDownOutside } from "../controls/SearchList";
import { displayDescription, displayName } from "../models/modelText";
import { runnableFirst, useModelStore, type DownloadProgress, type DownloadStats } from "../stores/modelStore";

export type SelectorStatus = "ready" | "loading" | "error" | "unloaded" | "none";

const SWITCH_AFTER_DOWNLOAD_MS = 500;

interface StatusInput {
  models: ModelInfo[];
  shown: string;
  status: SelectorStatus;
  error: string | null;
  verifying: Set<string>;
  extracting: Set<string>;
  progress: Map<string, DownloadProgress>;
}

// The dot colour and text of the footer button; the first rule that applies wins.
export function selectorText(t: TFunction, s: StatusInput): { dot: string; pulse: boolean; text: string } {
  const nameOf = (id: string, generic: string) => {
    const m = s.models.find((x) => x.id === id);
    return m ? displayName(t, m) : t(generic).replace(/\.\.\.$/, "");
  };
  if (s.verifying.size === 1)
    return { dot: "bg-orange-400", pulse: true, text: t("modelSelector.verifying", { modelName: nameOf([...s.verifying][0]!, "modelSelector.verifyingGeneric") }) };
  if (s.verifying.size > 1) return { dot: "bg-orange-400", pulse: true, text: t("modelSelector.verifyingGeneric") };
  if (s.extracting.size === 1)
    return { dot: "bg-orange-400", pulse: true, text: t("modelSelector.extracting", { modelName: nameOf([...s.extracting][0]!, "modelSelector.extractingGeneric") }) };
  if (s.extracting.size > 1) return { dot: "bg-orange-400", pulse: true, text: t("modelSelector.extractingMultiple", { count: s.extracting.size }) };
  if (s.progress.size === 1) {
    const p = [...s.progress.values()][0]!;
    return { dot: "bg-logo-primary", pulse: true, text: t("modelSelector.downloading", { percentage: Math.round(Math.min(100, Math.max(0, p.percentage))) }) };
  }
  if (s.progress.size > 1) return { dot: "bg-logo-primary", pulse: true, text: t("modelSelector.downloadingMultiple", { count: s.progress.size }) };
  const model = s.models.find((m) => m.id === s.shown);
  const name = model ? displayName(t, model) : null;
  switch (s.status) {
    case "ready":
      return { dot: "bg-green-500", pulse: false, text: name ?? t("modelSelector.modelReady") };
    case "loading":
      return { dot: "bg-yellow-400", pulse: true, text: name ? t("modelSelector.loading", { modelName: name }) : t("modelSelector.loadingGeneric") };
    case "error":
      return { dot: "bg-red-500", pulse: false, text: s.error || t("modelSelector.modelError") };
    case "unloaded":
      return { dot: "bg-mid-gray", pulse: false, text: name ?? t("modelSelector.modelUnloaded") };
    default:
      return {
        dot: "bg-red-500",
        pulse: false,
        text: s.models.some((m) => m.is_downloaded) ? t("notices.noModelChosen") : t("modelSelector.noModelDownloadRequired"),
      };
  }
}

function ProgressStrip({ t, progress, stats }: { t: TFunction; progress: Map<string, DownloadProgress>; stats: Map<string, DownloadStats> }) {
  const entries = [...progress.values()];
  if (entries.length === 0) return null;
  const clamp = (p: number) => Math.min(100, Math.max(0, p));
  if (entries.length === 1) {
    const p = entries[0]!;
    const speed = stats.get(p.model_id)?.speed ?? 0;
    return (
      <div className="flex items-center gap-2" data-testid="download-strip">
        <div className="h-1.5 w-20 rounded-full bg-mid-gray/20">
          <div className="h-full rounded-full bg-logo-primary" style={{ width: `${clamp(p.percentage)}%` }} />
        </div>
        <span className="script-leading">{speed > 0 ? `${speed.toFixed(1)}MB/s` : t("modelSelector.downloadingStrip")}</span>
      </div>
    );
  }
  return (
    <div className="flex items-center gap-1" data-testid="download-strip">
      {entries.map((p) => (
        <div key={p.model_id} title={`${Math.round(clamp(p.percentage))}%`} className="h-1.5 w-6 rounded-full bg-mid-gray/20">
          <div className="h-full rounded-full bg-logo-primary" style={{ width: `${clamp(p.percentage)}%` }} />
        </div>
      ))}
      <span className="script-leading">{t("modelSelector.downloadingStripCount", { count: entries.length })}</span>
    </div>
  );
}

export function ModelSelector({ onError }: { onError?: (text: string) => void }) {
  const { t } = useTranslation();
  const store = useModelStore();
  const [status, setStatus] = useState<SelectorStatus>("unloaded");
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const current = store.currentModel;

  useEffect(() => {
    if (!current) {
      setStatus("none");
      return;
    }
    let live = true;
    callWrapped<string | null>("get_transcription_model_status").then(
      (reply) => {
        if (live && reply.status === "ok") setStatus(reply.data === current ? "ready" : "unloaded");
      },
      () => {
        if (!live) return;
        setStatus("error");
        setError(t("modelSelector.statusCheckFailed"));
      },
    );
    return () => {
      live = false;
    };
  }, [current]);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const offs = [
      listen<{ event_type?: string; error?: string }>("model-state-changed", ({ payload }) => {
        switch (payload?.event_type) {
          case "loading_started":
            setStatus("loading");
            setError(null);
            break;
          case "loading_completed":
            setStatus("ready");
            setError(null);
            setPending(null);
            break;
          case "loading_failed":
            // No model chosen is no load error: the footer keeps saying what to do.
            if ((payload as { model_id?: string | null }).model_id === "") {
              setStatus("none");
              setError(null);
            } else {
              setStatus("error");
              setError(payload.error || t("modelSelector.loadFailed"));
            }
            setPending(null);
            break;
          case "unloaded":
            setStatus("unloaded");
            break;
        }
      }),
      listen<string>("model-download-complete", ({ payload }) => {
        const id = typeof payload === "string" ? payload : "";
        if (!id) return;
        const timer = setTimeout(async () => {
          timers.delete(timer);
          try {
            if (await callPlain<boolean>("is_recording")) return;
            setPending(id);
            setError(null);
            setOpen(false);
            if (!(await useModelStore.getState().selectModel(id))) setPending(null);
          } catch {
            setPending(null);
          }
        }, SWITCH_AFTER_DOWNLOAD_MS);
        timers.add(timer);
      }),
    ];
    return () => {
      for (const timer of timers) clearTimeout(timer);
      for (const off of offs) void off.then((f) => f());
    };
  }, []);

  useMouseDownOutside(open, [box], () => setOpen(false));

  const shown = pending ?? current;
  const { dot, pulse, text } = selectorText(t, {
    models: store.models,
    shown,
    status,
    error,
    verifying: store.verifyingModels,
    extracting: store.extractingModels,
    progress: store.downloadProgress,
  });
  const choose = async (id: string) => {
    setPending(id);
    setError(null);
    setOpen(false);
    if (!(await store.selectModel(id))) {
      setPending(null);
      setStatus("error");
      setError(t("modelSelector.switchFailed"));
      onError?.(t("modelSelector.switchFailed"));
    }
  };
  const downloaded = runnableFirst(store.models.filter((m) => m.is_downloaded));
  return (
    <div ref={box} className="relative flex items-center gap-3">
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        title={t("modelSelector.statusTooltip", { status: text })}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-2 rounded px-1 hover:text-text"
      >
        <span aria-hidden="true" className={`h-2 w-2 rounded-full ${dot} ${pulse ? "animate-pulse" : ""}`} />
        {/* Two lines rather than a cut word; the lines are as tall as the script's marks, which
            the clamp would cut. */}
        <span className="script-leading line-clamp-2 max-w-[240px] text-start" data-testid="model-status">
          {text}
        </span>
        <ChevronUp size={12} aria-hidden="true" className={`transition-transform ${open ? "" : "rotate-180"}`} />
      </button>
      <ProgressStrip t={t} progress={store.downloadProgress} stats={store.downloadStats} />
      {open && (
        // The scrolling list runs left to right in every page (see main.css), so its own start is
        // the left edge; the box around it places it from the page's start instead.
        <div className="absolute bottom-full start-0 z-40 mb-2 w-72">
          <ul
            role="listbox"
            aria-label={t("sidebar.models")}
            className="max-h-[60vh] overflow-y-auto rounded-md border border-mid-gray/30 bg-background py-1 text-sm text-text shadow-lg"
          >
            {downloaded.length === 0 && <li className="px-3 py-2 text-mid-gray">{t("modelSelector.noModelsAvailable")}</li>}
            {downloaded.map((m) => (
              <li
                key={m.id}
                role="option"
                tabIndex={m.runnable ? 0 : -1}
                aria-selected={m.id === shown}
                aria-disabled={m.runnable ? undefined : true}
                onClick={() => m.runnable && void choose(m.id)}
                onKeyDown={(e) => {
                  if (m.runnable && (e.key === "Enter" || e.key === " ")) {
                    e.preventDefault();
                    void choose(m.id);
                  }
                }}
                className={`px-3 py-1.5 ${m.runnable ? "cursor-pointer" : "opacity-60"} ${m.id === shown ? "bg-logo-primary/20" : "hover:bg-mid-gray/10"}`}
              >
                <div className="flex items-center gap-2">
                  <span className="font-medium">{displayName(t, m)}</span>
                  {m.is_custom && <span className="rounded bg-mid-gray/15 px-1 text-[10px]">{t("modelSelector.custom")}</span>}
                  {m.supports_streaming && <span className="rounded bg-mid-gray/15 px-1 text-[10px]">{t("modelSelector.streaming")}</span>}
                  {!m.runnable && <span className="rounded bg-brand-error/10 px-1 text-[10px] text-brand-error">{t("notices.notSupported")}</span>}
                  {m.id === shown && <span className="ms-auto text-xs text-logo-primary">{t("modelSelector.active")}</span>}
                </div>
                <p className="text-xs italic text-mid-gray">{displayDescription(t, m)}</p>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
