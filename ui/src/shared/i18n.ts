// The translation layer both pages share: every table is in memory, English is the
// fallback, and the document's dir and lang follow the current language.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { commands } from "./generated/commands";
import { invoke } from "./shell";
import { brandConfig } from "./brand";
import { buildSupportedLanguages, getLanguageDirection, resolveLanguageTag } from "./languages";

type Table = Record<string, unknown>;

const tables = import.meta.glob<Table>("../locales/*/translation.json", { eager: true, import: "default" });

// The tables carry two plural forms, `_one` and `_other`; a language whose counts fall into more
// forms (ru 2-4 "few", ar "two"...) would look for a form it lacks and show English. Every form
// the language has is filled from `_other`, whose wording reads right for any count. Where "one"
// also takes counts such as 21 (ru, uk), the `_one` text (which names "1") gives way to `_other` too.
export function completePlurals(table: Table, code: string): Table {
  let rules: Intl.PluralRules;
  try {
    rules = new Intl.PluralRules(code);
  } catch {
    return table;
  }
  const forms = rules.resolvedOptions().pluralCategories;
  const oneIsOnlyOne = rules.select(21) !== "one" && rules.select(101) !== "one";
  const walk = (node: Table): Table => {
    const out: Table = {};
    for (const [key, value] of Object.entries(node)) {
      out[key] = value !== null && typeof value === "object" ? walk(value as Table) : value;
    }
    for (const [key, value] of Object.entries(node)) {
      if (!key.endsWith("_other") || typeof value !== "string") continue;
      const base = key.slice(0, -"_other".length);
      for (const form of forms) {
        if (form === "one" && oneIsOnlyOne && `${base}_one` in node) continue;
        if (form === "other") continue;
        if (form !== "one" && `${base}_${form}` in node) continue;
        out[`${base}_${form}`] = value;
      }
    }
    return out;
  };
  return walk(table);
}

export const resources: Record<string, { translation: Table }> = {};
for (const [path, table] of Object.entries(tables)) {
  const code = path.slice(path.indexOf("/locales/") + "/locales/".length, path.lastIndexOf("/translation.json"));
  resources[code] = { translation: code === "en" ? table : completePlurals(table, code) };
}

export const supportedLanguages = buildSupportedLanguages(Object.keys(resources));
const offeredCodes = supportedLanguages.map((l) => l.code);

export function resolveSupportedLanguage(tag: string | null | undefined): string | null {
  return resolveLanguageTag(tag, offeredCodes);
}

export function applyLanguageAttributes(code: string): void {
  const root = document.documentElement;
  root.setAttribute("dir", getLanguageDirection(code));
  root.setAttribute("lang", code);
}

// In a right-to-left language every value put into a text (a count, a size, a model or key name)
// is a first-strong isolate, so "28" or "619 MB" keeps its place and reads left to right inside
// Arabic or Hebrew words.
const FSI = "\u2068";
const PDI = "\u2069";
export function isolateValue(value: unknown, code: string | undefined): unknown {
  if (value === null || value === undefined || typeof value === "object") return value;
  if (getLanguageDirection(code ?? "en") !== "rtl") return value;
  return FSI + String(value) + PDI;
}
// A value written against Latin letters, a percent sign or the rest of a key combination
// ("v{{version}}", "{{progress}}%", "{{modifier}}+V") is one word with them: they go inside its
// isolate, or Arabic would read "0.9.0v", "%45" and "V+Ctrl".
const gluedBefore = /([A-Za-z]+)\u2068([^\u2068\u2069]*)\u2069/g;
const gluedAfter = /\u2068([^\u2068\u2069]*)\u2069((?:\+[A-Za-z]+)+|[A-Za-z%]+)/g;
// Two values with only spaces, Latin words or a colon between them ("{{appName}} v{{version}}",
// "{{name}} (pid {{pid}})", "{{file}}: {{reason}}") are one left-to-right phrase: one isolate, or
// Arabic shows "v0.9.0 Murvelle".
const sideBySide = /\u2068([^\u2068\u2069]*)\u2069([ A-Za-z:]*|[ A-Za-z]*\([ A-Za-z]*)\u2068([^\u2068\u2069]*)\u2069(\)?)/g;
export function joinGluedIsolates(text: string): string {
  if (!text.includes(FSI)) return text;
  let joined = text.replace(gluedBefore, `${FSI}$1$2${PDI}`).replace(gluedAfter, `${FSI}$1$2${PDI}`);
  for (let last = ""; last !== joined; ) {
    last = joined;
    joined = joined.replace(sideBySide, (all, a: string, between: string, b: string, close: string) =>
      between.includes("(") !== (close === ")") ? all : `${FSI}${a}${between}${b}${close}${PDI}`);
  }
  return joined;
}
const gluedIsolates = {
  type: "postProcessor" as const,
  name: "gluedIsolates",
  process: (value: unknown) => (typeof value === "string" ? joinGluedIsolates(value) : value),
};
const isolatingFormatter = {
  type: "formatter" as const,
  init() {},
  add() {},
  addCached() {},
  format: (value: unknown, _format: string | undefined, code: string | undefined) => isolateValue(value, code),
};

export const i18n = i18next.createInstance();
void i18n.use(initReactI18next).use(isolatingFormatter).use(gluedIsolates).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  ns: ["translation"],
  defaultNS: "translation",
  keySeparator: ".",
  pluralSeparator: "_",
  // An empty text, should one slip into a table, shows the English one.
  returnEmptyString: false,
  postProcess: ["gluedIsolates"],
  interpolation: { escapeValue: false, alwaysFormat: true, defaultVariables: { appName: brandConfig.app.name } },
  initAsync: false,
  showSupportNotice: false,
} as Parameters<typeof i18next.init>[0]);

i18n.on("languageChanged", (code: string) => applyLanguageAttributes(code));

async function changeTo(tag: string | null | undefined): Promise<void> {
  const code = resolveSupportedLanguage(tag);
  if (code && code !== i18n.language) await i18n.changeLanguage(code);
}

export async function syncLanguageFromSettings(): Promise<void> {
  try {
    const reply = await commands.getAppSettings();
    if (reply.status === "ok" && reply.data.app_language) {
      await changeTo(reply.data.app_language);
      return;
    }
    await changeTo(await invoke<string | null>("plugin:os|locale"));
  } catch (error) {
    console.warn("Failed to sync language from settings:", error);
  }
}
