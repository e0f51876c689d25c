// Interface languages: metadata, the offered list and the matching of locale tags.

export interface LanguageMeta {
  name: string;
  nativeName: string;
  priority: number;
  direction?: "rtl";
}

export const LANGUAGE_METADATA: Record<string, LanguageMeta> = {
  en: { name: "English", nativeName: "English", priority: 1 },
  zh: { name: "Simplified Chinese", nativeName: "简体中文", priority: 2 },
  "zh-TW": { name: "Traditional Chinese", nativeName: "繁體中文", priority: 3 },
  es: { name: "Spanish", nativeName: "Español", priority: 4 },
  fr: { name: "French", nativeName: "Français", priority: 5 },
  de: { name: "German", nativeName: "Deutsch", priority: 6 },
  ja: { name: "Japanese", nativeName: "日本語", priority: 7 },
  ko: { name: "Korean", nativeName: "한국어", priority: 8 },
  vi: { name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9 },
  pl: { name: "Polish", nativeName: "Polski", priority: 10 },
  it: { name: "Italian", nativeName: "Italiano", priority: 11 },
  ru: { name: "Russian", nativeName: "Русский", priority: 12 },
  uk: { name: "Ukrainian", nativeName: "Українська", priority: 13 },
  pt: { name: "Portuguese", nativeName: "Português", priority: 14 },
  cs: { name: "Czech", nativeName: "Čeština", priority: 15 },
  tr: { name: "Turkish", nativeName: "Türkçe", priority: 16 },
  ar: { name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
  he: { name: "Hebrew", nativeName: "עברית", priority: 18, direction: "rtl" },
  sv: { name: "Swedish", nativeName: "Svenska", priority: 19 },
  bg: { name: "Bulgarian", nativeName: "Български", priority: 20 },
  nl: { name: "Dutch", nativeName: "Nederlands", priority: 21 },
  ne: { name: "Nepali", nativeName: "नेपाली", priority: 22 },
  hi: { name: "Hindi", nativeName: "हिन्दी", priority: 23 },
  da: { name: "Danish", nativeName: "Dansk", priority: 24 },
};

export interface SupportedLanguage {
  code: string;
  name: string;
  nativeName: string;
  priority?: number;
}

export function buildSupportedLanguages(codes: readonly string[]): SupportedLanguage[] {
  const list = codes.map((code): SupportedLanguage => {
    const meta = LANGUAGE_METADATA[code];
    if (!meta) {
      console.warn(`No metadata for interface language "${code}"`);
      return { code, name: code, nativeName: code };
    }
    return { code, name: meta.name, nativeName: meta.nativeName, priority: meta.priority };
  });
  return list.sort((a, b) => {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.name.localeCompare(b.name);
  });
}

export function resolveLanguageTag(tag: string | null | undefined, offered: readonly string[]): string | null {
  if (!tag) return null;
  const normalised = tag.toLowerCase().replace(/_/g, "-");
  const parts = normalised.split("-");
  const base = parts[0] ?? "";
  const exact = offered.find((code) => code.toLowerCase() === normalised);
  if (exact) return exact;
  let candidate = base;
  if (base === "zh") {
    const traditional =
      parts.includes("hant") || (!parts.includes("hans") && parts.some((p) => p === "tw" || p === "hk" || p === "mo"));
    candidate = traditional ? "zh-tw" : "zh";
  } else if (base === "yue") {
    candidate = parts.includes("hans") ? "zh" : "zh-tw";
  }
  return offered.find((code) => code.toLowerCase() === candidate) ?? null;
}

export function isRtlLanguage(code: string): boolean {
  const base = (code.split("-")[0] ?? "").toLowerCase();
  return LANGUAGE_METADATA[base]?.direction === "rtl";
}

export function getLanguageDirection(code: string): "ltr" | "rtl" {
  return isRtlLanguage(code) ? "rtl" : "ltr";
}
