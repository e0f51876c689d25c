// Which screen the main window opens on, decided once per page.
import { callPlain, callWrapped } from "../../shared/bindings";
import { platformName } from "../../shared/platform";
import { invoke } from "../../shared/shell";
import type { AppSettings, WindowsMicrophonePermissionStatus } from "../../shared/types";

export type OnboardingStep = null | "accessibility" | "model" | "done";

async function bringForward(): Promise<void> {
  try {
    await callWrapped("show_main_window_command");
  } catch (error) {
    console.error("Failed to show main window for permission onboarding:", error);
  }
}

export async function checkOnboardingStatus(): Promise<{ step: OnboardingStep; completedBefore: boolean }> {
  try {
    const reply = await callWrapped<AppSettings>("get_app_settings");
    const completed = reply.status === "ok" && reply.data.onboarding_completed === true;
    if (!completed) return { step: "accessibility", completedBefore: false };
    const platform = platformName();
    if (platform === "macos") {
      try {
        const [accessibility, microphone] = await Promise.all([
          invoke<boolean>("plugin:macos-permissions|check_accessibility_permission"),
          invoke<boolean>("plugin:macos-permissions|check_microphone_permission"),
        ]);
        if (!accessibility || !microphone) {
          await bringForward();
          return { step: "accessibility", completedBefore: true };
        }
      } catch (error) {
        console.error("Failed to check macOS permissions:", error);
      }
    } else if (platform === "windows") {
      try {
        const status = await callPlain<WindowsMicrophonePermissionStatus>("get_windows_microphone_permission_status");
        if (status.supported && status.overall_access === "denied") {
          await bringForward();
          return { step: "accessibility", completedBefore: true };
        }
      } catch (error) {
        console.error("Failed to check Windows microphone permissions:", error);
      }
    }
    return { step: "done", completedBefore: true };
  } catch (error) {
    console.error("Failed to check onboarding status:", error);
    return { step: "accessibility", completedBefore: false };
  }
}

export function microphoneAllowed(status: WindowsMicrophonePermissionStatus): boolean {
  return !status.supported || status.overall_access !== "denied";
}
