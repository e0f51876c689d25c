import { useEffect, useLayoutEffect, useReducer, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { callWrapped } from "../shared/bindings";
import { i18n, syncLanguageFromSettings } from "../shared/i18n";
import { getLanguageDirection } from "../shared/languages";
import { listen, type UnlistenFn } from "../shared/shell";
import type { AppSettings, StreamPhaseEvent, StreamTextEvent } from "../shared/types";
import { BANDS, BARS, barHeight, smoothLevels, timerText } from "./overlayState";

type Mode = "recording" | "streaming" | "transcribing" | "processing" | "nothing_heard";

interface View {
  visible: boolean;
  mode: Mode;
  ready: boolean;
  committed: string;
  tentative: string;
  phase: "listening" | "working";
  workKind: "transcribing" | "polishing";
  elapsed: number;
  generation: number;
  position: "top" | "bottom";
}

const initial: View = {
  visible: false,
  mode: "recording",
  ready: false,
  committed: "",
  tentative: "",
  phase: "listening",
  workKind: "transcribing",
  elapsed: 0,
  generation: 0,
  position: "bottom",
};

type Action =
  | { type: "arm" }
  | { type: "shown"; mode: Mode; position: View["position"] }
  | { type: "hide" }
  | { type: "ready" }
  | { type: "text"; committed: string; tentative: string }
  | { type: "phase"; phase: View["phase"]; kind?: View["workKind"] }
  | { type: "tick" };

function reduce(v: View, a: Action): View {
  switch (a.type) {
    case "arm":
      return { ...v, ready: false, committed: "", tentative: "" };
    case "shown": {
      const next = { ...v, mode: a.mode, position: a.position, visible: true };
      if (a.mode === "streaming")
        return { ...next, phase: "listening", workKind: "transcribing", elapsed: 0, generation: v.generation + 1 };
      return next;
    }
    case "hide":
      return { ...v, visible: false, ready: false };
    case "ready":
      return { ...v, elapsed: 0, ready: true };
    case "text":
      return { ...v, committed: a.committed, tentative: a.tentative };
    case "phase":
      return { ...v, phase: a.phase, workKind: a.kind ?? v.workKind };
    case "tick":
      return { ...v, elapsed: v.elapsed + 1 };
  }
}

const MODES: Mode[] = ["recording", "streaming", "transcribing", "processing", "nothing_heard"];

type Bars = RefObject<(HTMLSpanElement | null)[]>;
const BAR_KEYS = Array.from({ length: BARS }, (_, i) => i);

// The bars follow "mic-level" some thirty times a second: the page writes their heights straight
// into them (drawLevels), so that a level does not render the whole page again.
function Meter({ ready, bars }: { ready: boolean; bars: Bars }) {
  return (
    <div className={`swave ${ready ? "ready" : "arming"}`} aria-hidden="true">
      {BAR_KEYS.map((i) => (
        <span key={i} ref={(el) => void (bars.current[i] = el)} />
      ))}
    </div>
  );
}

// Heights only while the meter is ready; arming, the bars keep the animation of their class.
function drawLevels(bars: Bars, levels: number[] | null) {
  bars.current.forEach((bar, i) => {
    if (bar) bar.style.height = levels ? `${barHeight(levels[i] ?? 0)}px` : "";
  });
}

function CancelButton() {
  return (
    <button
      type="button"
      className="sx"
      aria-label="cancel"
      onClick={() => void callWrapped("cancel_operation").catch(() => undefined)}
    >
      <svg viewBox="0 0 16 16" width="9" height="9" aria-hidden="true">
        <path d="M4 4 L12 12 M12 4 L4 12" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" fill="none" />
      </svg>
    </button>
  );
}

// Rows that the card does not show stay in the page, hidden: the engine keeps memory for every
// element it lays out anew, so a dictation switches rows rather than building them.
const off = (shown: boolean) => (shown ? "sbase" : "sbase off");

function WorkRow({ label, shown }: { label: string; shown: boolean }) {
  return (
    <div className={off(shown)}>
      <div className="sbase-l">
        <span className="sspinner" aria-hidden="true" />
      </div>
      <span className="swork-label clip-room">{label}</span>
      <div className="sbase-r">
        <CancelButton />
      </div>
    </div>
  );
}

function ListenRow({ ready, bars, timer, shown }: { ready: boolean; bars: Bars; timer?: string; shown: boolean }) {
  return (
    <div className={off(shown)}>
      <div className="sbase-l">
        <span className={`sdot ${ready ? "ready" : "arming"}`} aria-hidden="true" />
      </div>
      <Meter ready={ready} bars={bars} />
      <div className="sbase-r">
        {timer !== undefined && <span className="stimer">{timer}</span>}
        <CancelButton />
      </div>
    </div>
  );
}

function LiveCaption({ view, shown }: { view: View; shown: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const follow = useRef(true);
  const overflowing = useRef(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);

  useLayoutEffect(() => {
    follow.current = true;
    overflowing.current = false;
  }, [view.generation]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const over = el.scrollHeight > el.clientHeight + 1;
    if (over !== overflowing.current) {
      overflowing.current = over;
      redraw();
    }
    if (follow.current) el.scrollTop = el.scrollHeight;
  }, [view.committed, view.tentative]);

  const working = view.phase === "working";
  return (
    <div className={shown ? "stext" : "stext off"}>
      <div className="stext-clip">
        <div
          ref={box}
          className={`stext-cap ${overflowing.current ? "overflowing" : ""}`}
          onScroll={(e) => {
            const el = e.currentTarget;
            follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 16;
          }}
        >
          <p dir="auto">
            {view.committed && <span className="committed">{view.committed + " "}</span>}
            <span className="tentative">{view.tentative}</span>
            {!working && <span className="scaret" aria-hidden="true" />}
          </p>
        </div>
      </div>
    </div>
  );
}

export function OverlayApp() {
  const { t } = useTranslation();
  const [view, dispatch] = useReducer(reduce, initial);
  const memory = useRef<number[]>(Array(BANDS).fill(0));
  const bars = useRef<(HTMLSpanElement | null)[]>([]);
  const ready = useRef(false);
  const showSeq = useRef(0);
  const positionRef = useRef<View["position"]>("bottom");
  const [, onLanguage] = useReducer((n: number) => n + 1, 0);

  useEffect(() => {
    const offs: Promise<UnlistenFn>[] = [
      listen<unknown>("show-overlay", ({ payload }) => {
        const mode = MODES.find((m) => m === payload);
        if (!mode) return;
        const seq = ++showSeq.current;
        if (mode === "recording" || mode === "streaming") {
          memory.current = Array(BANDS).fill(0);
          dispatch({ type: "arm" });
        }
        void (async () => {
          await syncLanguageFromSettings();
          try {
            const reply = await callWrapped<AppSettings>("get_app_settings");
            if (reply.status === "ok") positionRef.current = reply.data.overlay_position === "top" ? "top" : "bottom";
          } catch {
            // The old position stands.
          }
          // A hide (or a newer show) that arrived meanwhile wins over this show.
          if (seq !== showSeq.current) return;
          dispatch({ type: "shown", mode, position: positionRef.current });
        })();
      }),
      listen("hide-overlay", () => {
        showSeq.current++;
        dispatch({ type: "hide" });
      }),
      listen("recording-ready", () => dispatch({ type: "ready" })),
      listen<unknown>("mic-level", ({ payload }) => {
        memory.current = smoothLevels(memory.current, payload);
        if (ready.current) drawLevels(bars, memory.current);
      }),
      listen<StreamTextEvent>("stream-text-event", ({ payload }) => {
        if (!payload || typeof payload !== "object") return;
        dispatch({
          type: "text",
          committed: typeof payload.committed === "string" ? payload.committed : "",
          tentative: typeof payload.tentative === "string" ? payload.tentative : "",
        });
      }),
      listen<StreamPhaseEvent>("stream-phase-event", ({ payload }) => {
        if (!payload || (payload.phase !== "listening" && payload.phase !== "working")) return;
        const kind = payload.kind === "transcribing" || payload.kind === "polishing" ? payload.kind : undefined;
        dispatch({ type: "phase", phase: payload.phase, kind });
      }),
    ];
    i18n.on("languageChanged", onLanguage);
    return () => {
      for (const off of offs) void off.then((f) => f());
      i18n.off("languageChanged", onLanguage);
    };
  }, []);

  useLayoutEffect(() => {
    ready.current = view.ready;
    drawLevels(bars, view.ready ? memory.current : null);
  }, [view.ready]);

  const counting = view.visible && view.ready && view.mode === "streaming";
  useEffect(() => {
    if (!counting) return;
    const id = setInterval(() => dispatch({ type: "tick" }), 1000);
    return () => clearInterval(id);
  }, [counting]);

  // The stage is drawn once and only hidden between dictations, for the reason the rows are.
  const dir = getLanguageDirection(i18n.language);
  const { visible, mode } = view;
  const live = visible && mode === "streaming";
  const notice = visible && mode === "nothing_heard";
  const working = live ? view.phase === "working" : mode === "transcribing" || mode === "processing";
  const hasText = live && (view.committed !== "" || view.tentative !== "");
  const polishing = live ? view.workKind === "polishing" : mode === "processing";
  const card = !visible
    ? "scard compact "
    : notice
      ? "scard compact cnotice"
      : live
        ? `scard live ${hasText ? "open" : working ? "working" : ""}`
        : `scard compact ${working ? "cworking" : ""}`;
  return (
    <div className={`ov-stage ${view.position}${visible ? "" : " off"}`} dir={dir}>
      <div className={card} data-has-text={hasText || undefined}>
        <LiveCaption view={view} shown={live} />
        <WorkRow label={polishing ? t("overlay.processing") : t("overlay.transcribing")} shown={visible && working} />
        <ListenRow
          ready={view.ready}
          bars={bars}
          timer={hasText ? timerText(view.elapsed) : undefined}
          shown={visible && !notice && !working}
        />
        <div className={off(notice)} role="status">
          <span className="swork-label clip-room snotice">{notice ? t("notices.nothingHeard") : ""}</span>
        </div>
      </div>
    </div>
  );
}
