import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { flatten, keysUsedIn, lintLocales } from "../../scripts/locale_lint.mjs";
import { FIXED_ENGLISH, KEY_CATALOGUE } from "../test/key_catalogue";
import type { FakeBridgeState } from "../test/fake_bridge.js";
import { settingsRecord } from "../test/fixtures";
import {
  applyTheme,
  getStoredTheme,
  i18n,
  resolveSupportedLanguage,
  resources,
  supportedLanguages,
  syncLanguageFromSettings,
  syncThemeFromSettings,
} from "./index";

const fake = () => (window as unknown as { __fake: FakeBridgeState }).__fake;

describe("language tags", () => {
  it.each([
    ["zh-CN", "zh"], ["zh-HK", "zh-TW"], ["zh_TW", "zh-TW"], ["zh-Hant", "zh-TW"], ["zh-Hant-CN", "zh-TW"],
    ["zh-Hans-HK", "zh"], ["ZH-tw", "zh-TW"], ["yue", "zh-TW"], ["yue-Hans", "zh"], ["pt_BR", "pt"],
    ["EN-us", "en"], ["EN", "en"], ["ar-EG", "ar"], ["fil", null], ["", null], [null, null],
  ])("%s resolves to %s", (tag, code) => {
    expect(resolveSupportedLanguage(tag)).toBe(code);
  });

  it("offers the 24 languages in priority order", () => {
    expect(supportedLanguages.map((l) => l.code)).toEqual([
      "en", "zh", "zh-TW", "es", "fr", "de", "ja", "ko", "vi", "pl", "it", "ru", "uk", "pt", "cs", "tr", "ar", "he",
      "sv", "bg", "nl", "ne", "hi", "da",
    ]);
    expect(supportedLanguages[16]).toEqual({ code: "ar", name: "Arabic", nativeName: "العربية", priority: 17 });
  });

  it.each([
    ["ar", "rtl"], ["he", "rtl"], ["en", "ltr"], ["zh-TW", "ltr"],
  ])("switching to %s sets dir %s and lang", async (code, dir) => {
    await i18n.changeLanguage(code);
    expect(document.documentElement.getAttribute("dir")).toBe(dir);
    expect(document.documentElement.getAttribute("lang")).toBe(code);
    await i18n.changeLanguage("en");
  });
});

describe("language sync", () => {
  beforeEach(async () => {
    await i18n.changeLanguage("en");
    fake().reset();
  });

  it.each([
    // stored language, OS locale, resulting language
    ["de", "fr-FR", "de"],
    ["", "fr-FR", "fr"],
    ["xx-unknown", "fr-FR", "en"],
    ["", null, "en"],
  ])("stored %j with OS locale %j gives %s", async (stored, locale, expected) => {
    fake().handlers.get_app_settings = () => settingsRecord({ app_language: stored });
    fake().handlers["plugin:os|locale"] = () => locale;
    await syncLanguageFromSettings();
    expect(i18n.language).toBe(expected);
  });

  it("an unreadable record falls back to the OS locale, a refused one keeps the language", async () => {
    fake().handlers.get_app_settings = () => Promise.reject("settings unreadable");
    fake().handlers["plugin:os|locale"] = () => "ja-JP";
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("ja");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    delete fake().handlers["plugin:os|locale"];
    await i18n.changeLanguage("en");
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("en");
    expect(warn).toHaveBeenCalledWith("Failed to sync language from settings:", "unknown command: plugin:os|locale");
    warn.mockRestore();
  });
});

describe("theme", () => {
  it.each([
    ["dark", "dark", "dark"],
    ["light", "light", "light"],
    ["system", null, "system"],
  ])("applying %s sets data-theme %j and caches %s", (theme, attribute, cached) => {
    applyTheme(theme);
    expect(document.documentElement.getAttribute("data-theme")).toBe(attribute);
    expect(localStorage.getItem("tovik.theme")).toBe(cached);
    expect(getStoredTheme()).toBe(cached);
  });

  it("an unknown cached value reads back as system", () => {
    localStorage.setItem("tovik.theme", "blue");
    expect(getStoredTheme()).toBe("system");
  });

  it("follows the stored theme, keeps the page's on an error reply", async () => {
    fake().handlers.get_app_settings = () => settingsRecord({ theme: "dark" });
    await syncThemeFromSettings();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    fake().handlers.get_app_settings = () => Promise.reject("no settings");
    await syncThemeFromSettings();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    applyTheme("system");
  });
});

describe("translation tables", () => {
  const english = flatten(resources.en!.translation) as Record<string, string>;

  it("English holds exactly the catalogue's paths besides its own accessibility names and notices", () => {
    const catalogue = KEY_CATALOGUE.flatMap(([path, names]) => names.map((n) => `${path}.${n}`));
    expect(catalogue).toHaveLength(462);
    const own = Object.keys(english).filter((k) => !k.startsWith("a11y.") && !k.startsWith("notices."));
    expect(own.sort()).toEqual([...catalogue].sort());
    for (const [key, text] of Object.entries(FIXED_ENGLISH)) expect(english[key], key).toBe(text);
  });

  it("every other table carries English's paths, each with a text", () => {
    const codes = Object.keys(resources).filter((c) => c !== "en");
    expect(codes).toHaveLength(23);
    for (const code of codes) {
      // The table as shipped: the plural forms the language adds are filled in at load.
      const shipped = JSON.parse(readFileSync(join(__dirname, "..", "locales", code, "translation.json"), "utf8"));
      const table = flatten(shipped);
      expect(Object.keys(table).sort(), code).toEqual(Object.keys(english).sort());
      expect(Object.entries(table).filter(([, v]) => typeof v !== "string" || v.trim() === ""), code).toEqual([]);
    }
  });

  // The keys the shipped tables once lacked read in the language itself now; the fallback to
  // English still serves a key only English has.
  it.each([
    ["de", "settings.llmConfigs.title"],
    ["ja", "onboarding.models.custom"],
    ["ar", "sidebar.apiTranscription"],
    ["ru", "settings.about.acknowledgments.attribution.title"],
  ])("in %s, %s reads its own text", async (code, key) => {
    await i18n.changeLanguage(code);
    const text = i18n.t(key);
    expect(text).not.toBe(english[key]);
    expect(text).not.toBe("");
    await i18n.changeLanguage("en");
  });

  it("a key a language lacks reads English", async () => {
    const shipped = resources.de!.translation;
    const lacking = structuredClone(shipped) as { settings: { llmConfigs: Record<string, string> } };
    delete lacking.settings.llmConfigs.title;
    i18n.removeResourceBundle("de", "translation");
    i18n.addResourceBundle("de", "translation", lacking);
    try {
      await i18n.changeLanguage("de");
      expect(i18n.t("settings.llmConfigs.title")).toBe("LLM Configurations");
      expect(i18n.t("settings.llmConfigs.addNew")).toBe(flatten(shipped)["settings.llmConfigs.addNew"]);
    } finally {
      i18n.removeResourceBundle("de", "translation");
      i18n.addResourceBundle("de", "translation", shipped);
      await i18n.changeLanguage("en");
    }
  });

  it.each([
    ["de", "settings.general.shortcut.title", {}, /Murvelle/],
    ["ar", "settings.general.shortcut.errors.set", {}, /\{\{error\}\}/],
    ["en", "secureInput.blockedNoCulprit_one", { count: 1 }, "macOS is temporarily blocking 1 shortcut"],
    ["en", "no.such.key", {}, "no.such.key"],
    ["en", "onboarding.models.org/custom-model.name", { defaultValue: "Own name" }, "Own name"],
  ])("in %s, %s reads %j", async (code, key, values, text) => {
    await i18n.changeLanguage(code);
    if (text instanceof RegExp) expect(i18n.t(key, values)).toMatch(text);
    else expect(i18n.t(key, values)).toBe(text);
    await i18n.changeLanguage("en");
  });

  // Every count reads in the language itself, also where it has more plural forms than two.
  it.each([
    ["ru", 1, "сочетания клавиш: 1"],
    ["ru", 3, "сочетания клавиш: 3"],
    ["ru", 21, "сочетания клавиш: 21"],
    ["pl", 1, "blokuje 1 skrót"],
    ["pl", 2, "(liczba: 2)"],
    ["cs", 4, "(počet: 4)"],
    ["ar", 2, "مؤقتًا: \u20682\u2069"],
    ["ar", 11, "مؤقتًا: \u206811\u2069"],
    ["he", 2, "זמנית \u20682\u2069"],
    ["de", 5, "5"],
  ])("in %s, a count of %d reads in the language", async (code, count, text) => {
    await i18n.changeLanguage(code);
    const shown = i18n.t("secureInput.blockedNoCulprit", { count });
    expect(shown).toContain(text);
    expect(shown).not.toMatch(/shortcut/);
    await i18n.changeLanguage("en");
  });

  it.each([
    ["ar", "modelSelector.capabilities.languageCount", { total: 28 }, "\u206828\u2069"],
    ["he", "modelSelector.downloadSpeed", { speed: "1.5" }, "\u20681.5\u2069"],
    ["ar", "settings.general.shortcut.title", {}, "\u2068Murvelle\u2069"],
    ["ar", "whatsNew.title", { version: "0.9.0" }, "\u2068Murvelle v0.9.0\u2069"],
    ["he", "whatsNew.title", { version: "0.9.0" }, "\u2068Murvelle v0.9.0\u2069"],
    ["ar", "settings.debug.keyboardDiagnostic.holder", { name: "xbindkeys", pid: 42 }, "\u2068xbindkeys (pid 42)\u2069"],
    ["he", "settings.debug.keyboardDiagnostic.holder", { name: "xbindkeys", pid: 42 }, "\u2068xbindkeys (pid 42)\u2069"],
    ["ar", "secureInput.blockedWithCulprit", { name: "xbindkeys", count: 3 }, "\u2068xbindkeys: 3\u2069"],
    ["he", "notices.settingsUnstorable.detail", { file: "a.json", reason: "No space" }, "\u2068a.json: No space\u2069"],
    ["ar", "notices.actionFailed", { action: "x", error: "y" }, "«\u2068x\u2069»: \u2068y\u2069"],
    ["ar", "modelSelector.downloading", { percentage: 45 }, "\u206845%\u2069"],
    ["he", "footer.downloading", { progress: 7 }, "\u20687%\u2069"],
    ["ar", "settings.advanced.pasteMethod.options.clipboard", { modifier: "Ctrl" }, "\u2068Ctrl+V\u2069"],
    ["he", "settings.advanced.pasteMethod.options.clipboard", { modifier: "Ctrl" }, "\u2068Ctrl+V\u2069"],
  ])("in %s, the value in %s is isolated", async (code, key, values, isolated) => {
    await i18n.changeLanguage(code);
    expect(i18n.t(key, values)).toContain(isolated);
    await i18n.changeLanguage("en");
  });

  // One term per thing in each table, as its glossary says: the words that glossary rules out.
  it.each([
    ["de", /\b(du|dein\w*|dich|dir|Installiere)\b/],
    ["he", /(^|\s)(בחרו|פתחו|התקינו|הכתיבו|שלכם)(\s|$)/],
    ["ko", /받아쓰기/],
    ["ja", /モデルの解放|未読み込み/],
    ["tr", /yazıya dök(?!ülen met)/i],
    ["ru", /Живой|Ничего не слышно/],
    ["zh-TW", /歷史記錄/],
  ])("the %s table never says %s", (code, ruled) => {
    const found = Object.entries(flatten(resources[code]!.translation) as Record<string, string>).filter(([, text]) => ruled.test(text));
    expect(found).toEqual([]);
  });

  it.each([["de"], ["ja"], ["en"]])("in %s, values are put in as they are", async (code) => {
    await i18n.changeLanguage(code);
    expect(i18n.t("modelSelector.capabilities.languageCount", { total: 28 })).toMatch(/^[^\u2068\u2069]*28[^\u2068\u2069]*$/);
    await i18n.changeLanguage("en");
  });

  it("the lint passes the shipped tables and every key the sources read", () => {
    const src = join(__dirname, "..");
    const tables: Record<string, object> = {};
    for (const code of readdirSync(join(src, "locales")))
      tables[code] = JSON.parse(readFileSync(join(src, "locales", code, "translation.json"), "utf8"));
    const used = new Set<string>();
    const walk = (dir: string) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isDirectory()) walk(path);
        else if (/\.tsx?$/.test(entry.name) && !/\.test\./.test(entry.name))
          for (const k of keysUsedIn(readFileSync(path, "utf8"))) used.add(k);
      }
    };
    walk(src);
    expect(lintLocales(tables, used)).toEqual([]);
  });

  const tip = "Use <code>${output}</code> for the text";
  it.each([
    ["a key English lacks", { en: { a: "A" } }, ["t('b.c')"], ["en lacks the key b.c"]],
    ["a path only another table has", { en: { a: "A" }, de: { a: "Ä", z: "Z" } }, [], ["de has the path z, which en lacks"]],
    ["a key another table lacks", { en: { a: "A", b: { c: "C" } }, de: { a: "Ä" } }, [], ["de lacks the key b.c"]],
    ["an empty text", { en: { a: "A" }, de: { a: " " } }, [], ["de: a is empty"]],
    ["a group where a text belongs", { en: { a: "A" }, de: { a: { b: "B" } } }, [], ["de lacks the key a", "de has the path a.b, which en lacks"]],
    ["a placeholder only another table has", { en: { a: "Hi {{name}}" }, fr: { a: "Salut {{nom}}" } }, [],
      ["fr: a has the placeholder {{nom}}, which en lacks", "fr: a lacks the placeholder {{name}}"]],
    ["a broken placeholder", { en: { a: "{{n}} of {{total}}" }, fr: { a: "{{n}} sur {{total}" } }, [],
      ["fr: a lacks the placeholder {{total}}", "fr: a has a broken placeholder"]],
    ["a tag left open", { en: { tip }, de: { tip: "Nutzen Sie <code>${output} für den Text" } }, [], ["de: tip has broken markup"]],
    ["a tag renamed", { en: { tip }, de: { tip: "Nutzen Sie <kbd>${output}</kbd>" } }, [], ["de: tip has markup other than en's"]],
    ["a bracket left open", { en: { tip }, de: { tip: "Nutzen Sie <code>${output}</code für den Text" } }, [], ["de: tip has broken markup"]],
    ["the marker translated", { en: { tip }, de: { tip: "Nutzen Sie <code>${Ausgabe}</code>" } }, [], ["de: tip must keep ${output} as written"]],
    ["a text left in English", { en: { a: "Save changes" }, de: { a: "Save changes" } }, [], ['de: a is the same as en ("Save changes")']],
    ["names, tokens and same-spelt words kept", {
      en: { a: "{{speed}} MB/s", b: "Ctrl+Enter", c: "https://api.example.com/v1", d: "Minimal", onboarding: { models: { "x-1.5b": { name: "Whisper Tiny" } } } },
      da: { a: "{{speed}} MB/s", b: "Ctrl+Enter", c: "https://api.example.com/v1", d: "Minimal", onboarding: { models: { "x-1.5b": { name: "Whisper Tiny" } } } },
      fr: { a: "{{speed}} Mo/s", b: "Ctrl+Entrée", c: "https://api.example.com/v1", d: "Minimal", onboarding: { models: { "x-1.5b": { name: "Whisper Tiny" } } } },
    }, [], ['fr: d is the same as en ("Minimal")']],
    ["a clean set", { en: { a: "Hi {{name}}", b: { c: "C" }, tip }, fr: { a: "Salut {{name}}", b: { c: "Ç" }, tip: "Utilisez <code>${output}</code> pour le texte" } },
      ["t(\"b.c\")"], []],
  ])("the lint reports %s", (_case, tables, sources, problems) => {
    const used = new Set<string>(sources.flatMap((s) => [...keysUsedIn(s)]));
    expect(lintLocales(tables as Record<string, object>, used)).toEqual(problems);
  });
});
