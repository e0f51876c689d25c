// Page errors travel as envelopes to the back end's crash reporter; nothing goes to the
// network from the page. The first failed hand-over stops forwarding for the page's life.
import { invoke } from "./shell";

export interface Breadcrumb {
  category?: string;
  message?: string;
  level?: string;
  data?: Record<string, unknown>;
}

const DSN = "https://public@crash.invalid/0";
let initialised = false;
let forwardingDisabled = false;

function disable(what: string, error: unknown): void {
  console.error(`Crash report ${what} forwarding failed:`, error);
  forwardingDisabled = true;
}

// The pages' own command requests are noise for the crash reporter.
export function isOwnCommandRequest(url: unknown): boolean {
  if (typeof url !== "string") return false;
  if (url.startsWith("ipc://")) return true;
  return /^https?:\/\/ipc\.localhost(\/|$)/.test(url);
}

export function addBreadcrumb(crumb: Breadcrumb): void {
  if (forwardingDisabled || isOwnCommandRequest(crumb.data?.url)) return;
  invoke("plugin:crash-report|breadcrumb", { breadcrumb: { timestamp: Date.now() / 1000, ...crumb } }).catch(
    (error) => disable("breadcrumb", error),
  );
}

function envelopeFor(error: unknown, tags: Record<string, string>): string {
  const err = error instanceof Error ? error : new Error(String(error));
  const eventId = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
  const event = {
    event_id: eventId,
    timestamp: Date.now() / 1000,
    platform: "javascript",
    level: "error",
    tags,
    exception: { values: [{ type: err.name, value: err.message, stacktrace: { raw: err.stack ?? "" } }] },
  };
  const body = JSON.stringify(event);
  return `${JSON.stringify({ event_id: eventId, dsn: DSN })}\n${JSON.stringify({ type: "event", length: new TextEncoder().encode(body).length })}\n${body}`;
}

export async function captureException(error: unknown, tags: Record<string, string> = {}): Promise<void> {
  if (forwardingDisabled) return;
  try {
    await invoke("plugin:crash-report|envelope", { envelope: envelopeFor(error, tags) });
  } catch (failure) {
    disable("envelope", failure);
  }
}

export function initErrorReporting(): void {
  if (initialised) return;
  initialised = true;
  window.addEventListener("error", (e) => void captureException(e.error ?? e.message));
  window.addEventListener("unhandledrejection", (e) => void captureException(e.reason));
}

export function resetErrorReportingForTests(): void {
  forwardingDisabled = false;
}
