import type { TFunction } from "i18next";
import { toast } from "sonner";

// A shell service or command the page relies on failed: the user learns what did not happen.
export function reportFailure(t: TFunction, action: string, error: unknown): void {
  const text = error instanceof Error ? error.message : String(error);
  console.error(`${action} failed:`, error);
  toast.error(t("notices.actionFailed", { action, error: text }));
}
