import { useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

// The main window's recording mark: lit by "mic-level", out LEVEL_HOLD_MS after the last level.
// It lives outside React state so that a change redraws the frame and the dot alone: as state of
// the whole layout, every dictation rendered the whole window twice.
const LEVEL_HOLD_MS = 500;
const LEVEL_MIN_GAP_MS = 100;

let lit = false;
let last = 0;
let hold: ReturnType<typeof setTimeout> | undefined;
const watchers = new Set<() => void>();

function setLit(value: boolean) {
  if (lit === value) return;
  lit = value;
  for (const watcher of watchers) watcher();
}

export function micLevelArrived(): void {
  const now = Date.now();
  if (now - last < LEVEL_MIN_GAP_MS) return;
  last = now;
  setLit(true);
  clearTimeout(hold);
  hold = setTimeout(() => setLit(false), LEVEL_HOLD_MS);
}

export function resetRecordingMark(): void {
  clearTimeout(hold);
  hold = undefined;
  last = 0;
  setLit(false);
}

function watch(watcher: () => void) {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

function useRecording(): boolean {
  return useSyncExternalStore(watch, () => lit);
}

// The window's outer box; its children are the caller's elements, so a change of the mark
// leaves them as they are.
export function RecordingFrame({ dir, children }: { dir: string; children: ReactNode }) {
  const recording = useRecording();
  return (
    <div
      dir={dir}
      className={`theme-transition flex h-full cursor-default select-none flex-col ${recording ? "ring-2 ring-inset ring-brand-recording/30" : ""}`}
    >
      {children}
    </div>
  );
}

export function RecordingDot() {
  const { t } = useTranslation();
  if (!useRecording()) return null;
  return <span role="status" aria-label={t("a11y.recording")} className="h-[9.375px] w-[9.375px] rounded-full bg-brand-recording" />;
}
