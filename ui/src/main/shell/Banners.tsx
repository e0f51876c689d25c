import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { AlertTriangle, ExternalLink, X } from "lucide-react";
import { brandConfig } from "../../shared/brand";
import { isApplePlatform } from "../../shared/platform";
import { invoke, listen } from "../../shared/shell";
import type { SecureInputStatus } from "../../shared/types";

// Shortcuts the secure-input state holds up, counted once each.
function blockedCount(status: SecureInputStatus): number {
  return new Set([...status.uncovered_bindings, ...status.degraded_bindings]).size;
}

function blocking(status: SecureInputStatus | null): boolean {
  if (!status) return false;
  return (status.sustained && (status.degraded_bindings.length > 0 || status.uncovered_bindings.length > 0)) || status.recorder_blocked;
}

export function SecureInputBanner() {
  const { t } = useTranslation();
  const [status, setStatus] = useState<SecureInputStatus | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    let live = true;
    invoke<SecureInputStatus>("get_secure_input_status")
      .then((s) => live && setStatus(s))
      .catch((error) => console.error("Failed to get the secure input status:", error));
    const off = listen<SecureInputStatus>("secure-input-changed", ({ payload }) => setStatus(payload));
    return () => {
      live = false;
      void off.then((f) => f());
    };
  }, []);

  const shown = blocking(status);
  // A dismissal holds until the condition has once cleared.
  useEffect(() => {
    if (!shown) setDismissed(false);
  }, [shown]);
  if (!shown || dismissed || !status) return null;

  const count = blockedCount(status);
  const name = status.culprit_name;
  const text =
    count > 0
      ? name
        ? t("secureInput.blockedWithCulprit", { count, name })
        : t("secureInput.blockedNoCulprit", { count })
      : name
        ? t("secureInput.recorderBlockedWithCulprit", { name })
        : t("secureInput.recorderBlockedNoCulprit");
  return (
    <div role="status" className="flex w-full max-w-3xl items-center gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-sm">
      <AlertTriangle size={16} aria-hidden="true" className="shrink-0 text-warning" />
      <span className="flex-1">{text}</span>
      <button
        type="button"
        onClick={() => invoke("plugin:opener|open_url", { url: brandConfig.urls.troubleshooting }).catch((e) => console.error("Failed to open the page:", e))}
        className="flex items-center gap-1 rounded-md px-2 py-1 text-xs font-medium hover:bg-mid-gray/10"
      >
        {t("secureInput.learnMore")}
        <ExternalLink size={12} aria-hidden="true" />
      </button>
      <button type="button" aria-label={t("secureInput.dismiss")} onClick={() => setDismissed(true)} className="rounded-md p-1 hover:bg-mid-gray/10">
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function AccessibilityPermissionBanner() {
  const apple = isApplePlatform();
  return apple ? <AccessibilityPrompt /> : null;
}

function AccessibilityPrompt() {
  const { t } = useTranslation();
  const [granted, setGranted] = useState<boolean | null>(null);
  const [verifying, setVerifying] = useState(false);
  const check = () =>
    invoke<boolean>("plugin:macos-permissions|check_accessibility_permission")
      .then((ok) => setGranted(ok === true))
      .catch((error) => {
        console.error("Failed to check the accessibility permission:", error);
        setGranted(false);
      });

  useEffect(() => {
    void check();
  }, []);

  if (granted !== false) return null;
  const press = async () => {
    if (verifying) {
      await check();
      return;
    }
    try {
      await invoke("plugin:macos-permissions|request_accessibility_permission");
    } catch (error) {
      console.error("Failed to request the accessibility permission:", error);
    }
    setVerifying(true);
  };
  return (
    <div role="status" className="flex w-full max-w-3xl items-center gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-sm">
      <AlertTriangle size={16} aria-hidden="true" className="shrink-0 text-warning" />
      <span className="flex-1">{t("accessibility.permissionsDescription", { appName: brandConfig.app.name })}</span>
      <button type="button" onClick={() => void press()} className="rounded-md border border-mid-gray/30 px-2 py-1 text-xs font-medium hover:bg-mid-gray/10">
        {t("accessibility.openSettings")}
      </button>
    </div>
  );
}
