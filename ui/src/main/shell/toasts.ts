// Back-end failure events as the toasts the window shows.
import type { TFunction } from "i18next";

export interface ToastText {
  title: string;
  description?: string;
  // Toasts of one cause share it, so the same cause shows once.
  id?: string;
}

// A dictation with no model chosen yet fails twice in the back end (the load, then the
// transcription); both say this one thing.
export const NO_MODEL_TOAST_ID = "no-model-chosen";
const noModel = (t: TFunction): ToastText => ({
  title: t("notices.noModelChosenTitle"),
  description: t("notices.noModelChosenDetail"),
  id: NO_MODEL_TOAST_ID,
});
const NO_MODEL_ERROR = /Model not found: $|no local model is selected$/;
// The chosen model loads but this build's speech library cannot run it: every dictation will
// fail alike until another model is chosen.
const NOT_RUNNABLE_ERROR = /is not supported by this build/;
const notRunnable = (t: TFunction, title: string): ToastText => ({
  title,
  description: t("notices.modelNotRunnableDetail"),
  id: "model-not-runnable",
});

const field = (payload: unknown, name: string): unknown =>
  payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>)[name] : undefined;
const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

export function toastFor(t: TFunction, event: string, payload: unknown, platform: string): ToastText | null {
  switch (event) {
    case "recording-error": {
      const type = field(payload, "error_type");
      if (type === "microphone_permission_denied") {
        const known = ["windows", "macos", "linux"].includes(platform) ? platform : "generic";
        return { title: t("errors.micPermissionDeniedTitle"), description: t(`errors.micPermissionDenied.${known}`) };
      }
      if (type === "no_input_device") return { title: t("errors.noInputDeviceTitle"), description: t("errors.noInputDevice") };
      return { title: t("errors.recordingFailed", { error: str(field(payload, "detail")) ?? "Unknown error" }) };
    }
    case "recording-save-error":
      // Told once by the back end; one id keeps a second window or a repeat from adding another.
      return { title: t("notices.recordingsNotSaved"), description: typeof payload === "string" ? payload : undefined, id: "recordings-not-saved" };
    case "history-save-error":
      // The dictations are listed until the program ends, and only then lost: said as it is.
      return { title: t("notices.historyNotSaved"), description: typeof payload === "string" ? payload : undefined, id: "history-not-saved" };
    case "paste-error":
      return { title: t("errors.pasteFailedTitle"), description: t("errors.pasteFailed") };
    case "transcription-error":
      if (typeof payload === "string" && NO_MODEL_ERROR.test(payload)) return noModel(t);
      if (typeof payload === "string" && NOT_RUNNABLE_ERROR.test(payload))
        return notRunnable(t, t("errors.transcriptionFailedTitle"));
      return { title: t("errors.transcriptionFailedTitle"), description: typeof payload === "string" ? payload : String(payload ?? "") };
    case "model-state-changed": {
      if (field(payload, "event_type") !== "loading_failed") return null;
      if (field(payload, "model_id") === "") return noModel(t);
      const title = t("errors.modelLoadFailed", { model: str(field(payload, "model_name")) ?? t("errors.modelLoadFailedUnknown") });
      const error = str(field(payload, "error"));
      if (error && NOT_RUNNABLE_ERROR.test(error)) return notRunnable(t, title);
      return { title, description: error };
    }
    default:
      return null;
  }
}

export const TOAST_EVENTS = ["recording-error", "recording-save-error", "history-save-error", "paste-error", "transcription-error", "model-state-changed"] as const;
