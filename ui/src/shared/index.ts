// The module both pages share: everything here stays exported even before a page
// uses it, so page programs can rely on one stable set of names.
export { invoke, listen, windowLabel } from "./shell";
export type { ShellBridge, ShellEvent, UnlistenFn } from "./shell";
export { mount } from "./mount";
export { Channel, emit, events, once } from "./events";
export type { ChannelMessage, TypedEvent } from "./events";
export { commands } from "./generated/commands";
export type { Commands } from "./generated/commands";
export type { CommandResult } from "./bindings";
export type * from "./types";
export { brandConfig } from "./brand";
export { platformName, isApplePlatform } from "./platform";
export { getLanguageDirection, isRtlLanguage, LANGUAGE_METADATA } from "./languages";
export type { SupportedLanguage } from "./languages";
export {
  i18n,
  resources,
  supportedLanguages,
  resolveSupportedLanguage,
  applyLanguageAttributes,
  syncLanguageFromSettings,
} from "./i18n";
export { THEMES, applyTheme, getStoredTheme, syncThemeFromSettings } from "./theme";
export type { ThemeName } from "./theme";
export { initErrorReporting, captureException, addBreadcrumb } from "./errorReporting";

import { i18n } from "./i18n";
import { applyLanguageAttributes, syncLanguageFromSettings } from "./i18n";

// Runs when the module loads, in both pages, before anything renders.
applyLanguageAttributes(i18n.language);
void syncLanguageFromSettings();
