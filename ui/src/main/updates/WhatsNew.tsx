import { Component, lazy, Suspense, useEffect, useRef, useState, type ErrorInfo, type ReactNode } from "react";
import { captureException } from "../../shared/errorReporting";
import { invoke } from "../../shared/shell";
import { useSettingsStore } from "../stores/settingsStore";
import { selectReleaseNote, type ReleaseNote } from "./releaseNotes";

export const LazyWhatsNewDialog = lazy(() => import("./WhatsNewDialog"));

// Draws nothing for the rest of the page's life once a child failed to render.
export class ErrorBoundary extends Component<{ name: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(`Error rendering ${this.props.name}:`, error, info.componentStack);
    void captureException(error, { boundary: this.props.name, component_stack: info.componentStack ?? "" });
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function WhatsNewController() {
  const loading = useSettingsStore((s) => s.isLoading);
  const settings = useSettingsStore((s) => s.settings);
  const show = settings?.show_whats_new_on_update;
  const lastSeen = settings?.whats_new_last_seen_version;
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const [open, setOpen] = useState(false);
  const dismissed = useRef<string | null>(null);

  useEffect(() => {
    if (loading || !settings || show === false) {
      setOpen(false);
      setNote(null);
      return;
    }
    let live = true;
    invoke<string>("plugin:app|version").then(
      (version) => {
        if (!live) return;
        const next = selectReleaseNote(version, lastSeen ?? "");
        if (!next || next.version === dismissed.current) {
          setOpen(false);
          setNote(null);
        } else {
          setNote(next);
          setOpen(true);
        }
      },
      (error) => console.error("Failed to load release notes:", error),
    );
    return () => {
      live = false;
    };
    // The record object changes on every re-read; only these fields decide.
  }, [loading, settings === null, show, lastSeen]);

  if (!note) return null;
  const dismiss = () => {
    dismissed.current = note.version;
    setOpen(false);
    void useSettingsStore.getState().updateSetting("whats_new_last_seen_version", note.version);
  };
  return (
    <Suspense fallback={null}>
      <LazyWhatsNewDialog note={note} open={open} onDismiss={dismiss} />
    </Suspense>
  );
}
