// Theme choice on the document root, cached in local storage so the first paint is right.
import { commands } from "./generated/commands";

export const THEMES = ["system", "light", "dark"] as const;
export type ThemeName = (typeof THEMES)[number];
const STORAGE_KEY = "tovik.theme";

function isTheme(value: unknown): value is ThemeName {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(theme: string): void {
  const value: ThemeName = isTheme(theme) ? theme : "system";
  const root = document.documentElement;
  if (value === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", value);
  try {
    localStorage.setItem(STORAGE_KEY, value);
  } catch {
    // A page without storage still gets its colours.
  }
}

export function getStoredTheme(): ThemeName {
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    return isTheme(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export async function syncThemeFromSettings(): Promise<void> {
  try {
    const reply = await commands.getAppSettings();
    if (reply.status === "ok") applyTheme(reply.data.theme ?? "system");
  } catch (error) {
    console.warn("Failed to sync theme from settings:", error);
  }
}
