import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";
import { Check, Keyboard, Mic } from "lucide-react";
import { callPlain, callWrapped } from "../../shared/bindings";
import { platformName } from "../../shared/platform";
import { invoke } from "../../shared/shell";
import type { WindowsMicrophonePermissionStatus } from "../../shared/types";
import { Button, Spinner } from "../controls/inputs";
import { TextLogo } from "../shell/TextLogo";
import { useSettingsStore } from "../stores/settingsStore";
import { microphoneAllowed } from "./onboarding";

type Permission = "checking" | "needed" | "waiting" | "granted";
type Kind = "macos" | "windows" | "other";

const POLL_MS = 1000;
const FINISH_DELAY_MS = 300;

async function startInput() {
  try {
    await Promise.all([callWrapped("initialize_input_simulation"), callWrapped("initialize_shortcuts")]);
  } catch (error) {
    console.error("Failed to initialize after permission grant:", error);
  }
}

export function PermissionOnboarding({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const [kind, setKind] = useState<Kind | null>(null);
  const [state, setState] = useState<{ accessibility: Permission; microphone: Permission }>({
    accessibility: "checking",
    microphone: "checking",
  });
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const finishTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const errors = useRef(0);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;

  const finish = async () => {
    const s = useSettingsStore.getState();
    await Promise.all([s.refreshAudioDevices(), s.refreshOutputDevices()]);
    finishTimer.current = setTimeout(() => completeRef.current(), FINISH_DELAY_MS);
  };

  const stopPolling = () => {
    if (poll.current) clearInterval(poll.current);
    poll.current = null;
  };

  useEffect(() => {
    const name = platformName();
    const k: Kind = name === "macos" ? "macos" : name === "windows" ? "windows" : "other";
    setKind(k);
    if (k === "other") {
      completeRef.current();
      return;
    }
    void (async () => {
      if (k === "windows") {
        try {
          const status = await callPlain<WindowsMicrophonePermissionStatus>("get_windows_microphone_permission_status");
          const allowed = microphoneAllowed(status);
          setState({ accessibility: "granted", microphone: allowed ? "granted" : "needed" });
          if (allowed) await finish();
        } catch (error) {
          console.error("Failed to check Windows microphone permissions:", error);
          setState({ accessibility: "granted", microphone: "granted" });
          await finish();
        }
        return;
      }
      try {
        const [accessibility, microphone] = await Promise.all([
          invoke<boolean>("plugin:macos-permissions|check_accessibility_permission"),
          invoke<boolean>("plugin:macos-permissions|check_microphone_permission"),
        ]);
        if (accessibility) await startInput();
        setState({ accessibility: accessibility ? "granted" : "needed", microphone: microphone ? "granted" : "needed" });
        if (accessibility && microphone) await finish();
      } catch (error) {
        console.error("Failed to check permissions:", error);
        toast.error(t("onboarding.permissions.errors.checkFailed"));
        setState({ accessibility: "needed", microphone: "needed" });
      }
    })();
    return () => {
      stopPolling();
      if (finishTimer.current) clearTimeout(finishTimer.current);
    };
    // Runs once for the screen's life.
  }, []);

  const startPolling = () => {
    if (poll.current) return;
    poll.current = setInterval(async () => {
      try {
        if (kind === "windows") {
          const status = await callPlain<WindowsMicrophonePermissionStatus>("get_windows_microphone_permission_status");
          errors.current = 0;
          if (microphoneAllowed(status)) {
            stopPolling();
            setState((s) => ({ ...s, microphone: "granted" }));
            await finish();
          }
          return;
        }
        const [accessibility, microphone] = await Promise.all([
          invoke<boolean>("plugin:macos-permissions|check_accessibility_permission"),
          invoke<boolean>("plugin:macos-permissions|check_microphone_permission"),
        ]);
        errors.current = 0;
        setState((s) => {
          if (accessibility && s.accessibility !== "granted") void startInput();
          return {
            accessibility: accessibility ? "granted" : s.accessibility,
            microphone: microphone ? "granted" : s.microphone,
          };
        });
        if (accessibility && microphone) {
          stopPolling();
          await finish();
        }
      } catch (error) {
        console.error("Error checking permissions:", error);
        errors.current += 1;
        if (errors.current >= 3) {
          stopPolling();
          toast.error(t("onboarding.permissions.errors.checkFailed"));
        }
      }
    }, POLL_MS);
  };

  const grant = async (which: "microphone" | "accessibility") => {
    try {
      if (which === "microphone" && kind === "windows") await callWrapped("open_microphone_privacy_settings");
      else if (which === "microphone") await invoke("plugin:macos-permissions|request_microphone_permission");
      else await invoke("plugin:macos-permissions|request_accessibility_permission");
      setState((s) => ({ ...s, [which]: "waiting" }));
      startPolling();
    } catch (error) {
      console.error("Failed to request permission:", error);
      toast.error(t("onboarding.permissions.errors.requestFailed"));
    }
  };

  const checking =
    kind === null ||
    (kind === "macos" && state.accessibility === "checking" && state.microphone === "checking") ||
    (kind === "windows" && state.microphone === "checking");
  if (checking)
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner size={28} label={t("common.loading")} />
      </div>
    );
  const allGranted =
    kind === "other" ||
    (kind === "windows" && state.microphone === "granted") ||
    (kind === "macos" && state.microphone === "granted" && state.accessibility === "granted");
  if (allGranted)
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3">
        <span className="flex h-14 w-14 items-center justify-center rounded-full bg-brand-success/20 text-brand-success">
          <Check size={28} aria-hidden="true" />
        </span>
        <p className="font-medium">{t("onboarding.permissions.allGranted")}</p>
      </div>
    );

  const card = (which: "microphone" | "accessibility") => {
    const Icon = which === "microphone" ? Mic : Keyboard;
    const s = state[which];
    return (
      <div key={which} className="flex items-center gap-3 rounded-xl border border-mid-gray/20 p-4">
        <span className="flex h-10 w-10 items-center justify-center rounded-full bg-logo-primary/15 text-logo-primary">
          <Icon size={20} aria-hidden="true" />
        </span>
        <div className="flex-1">
          <h2 className="font-medium">{t(`onboarding.permissions.${which}.title`)}</h2>
          <p className="text-sm text-mid-gray">{t(`onboarding.permissions.${which}.description`)}</p>
        </div>
        {s === "granted" ? (
          <span className="flex items-center gap-1 text-sm text-brand-success">
            <Check size={16} aria-hidden="true" />
            {t("onboarding.permissions.granted")}
          </span>
        ) : s === "waiting" ? (
          <span className="flex items-center gap-1 text-sm">
            <Spinner />
            {t("onboarding.permissions.waiting")}
          </span>
        ) : (
          <Button onClick={() => void grant(which)}>
            {which === "microphone" && kind === "windows" ? t("accessibility.openSettings") : t("onboarding.permissions.grant")}
          </Button>
        )}
      </div>
    );
  };

  return (
    <main className="flex h-full flex-col items-center justify-center gap-4 p-6">
      <TextLogo width={200} />
      <h1 className="text-xl font-semibold">{t("onboarding.permissions.title")}</h1>
      <p className="text-sm text-mid-gray">{t("onboarding.permissions.description")}</p>
      <div className="flex w-full max-w-md flex-col gap-3">
        {card("microphone")}
        {kind === "macos" && card("accessibility")}
      </div>
    </main>
  );
}
