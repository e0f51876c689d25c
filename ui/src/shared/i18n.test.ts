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
    expect(catalogue).toHaveLength(454);
    const own = Object.keys(english).filter((k) => !k.startsWith("a11y.") && !k.startsWith("notices."));
    expect(own.sort()).toEqual([...catalogue].sort());
    for (const [key, text] of Object.entries(FIXED_ENGLISH)) expect(english[key], key).toBe(text);
  });

  it("every other table carries only English's paths, without texts yet", () => {
    const codes = Object.keys(resources).filter((c) => c !== "en");
    expect(codes).toHaveLength(23);
    for (const code of codes) {
      const table = flatten(resources[code]!.translation);
      expect(Object.keys(table).every((k) => k in english), code).toBe(true);
      expect(Object.values(table).every((v) => v === ""), code).toBe(true);
    }
  });

  it.each([
    ["de", "settings.llmConfigs.title", {}, "LLM Configurations"],
    ["de", "settings.general.shortcut.title", {}, "Murvelle Shortcuts"],
    ["ar", "settings.general.shortcut.errors.set", {}, "Failed to set shortcut: {{error}}"],
    ["en", "secureInput.blockedNoCulprit_one", { count: 1 }, "macOS is temporarily blocking 1 shortcut"],
    ["en", "no.such.key", {}, "no.such.key"],
    ["en", "onboarding.models.org/custom-model.name", { defaultValue: "Own name" }, "Own name"],
  ])("in %s, %s reads %j", async (code, key, values, text) => {
    await i18n.changeLanguage(code);
    expect(i18n.t(key, values)).toBe(text);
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

  it.each([
    ["a key English lacks", { en: { a: "A" } }, ["t('b.c')"], ["en lacks the key b.c"]],
    ["a path only another table has", { en: { a: "A" }, de: { a: "", z: "Z" } }, [], ["de has the path z, which en lacks"]],
    ["a placeholder only another table has", { en: { a: "Hi {{name}}" }, fr: { a: "Salut {{nom}}" } }, [],
      ["fr: a has the placeholder {{nom}}, which en lacks"]],
    ["a clean set", { en: { a: "Hi {{name}}", b: { c: "C" } }, fr: { a: "Salut {{name}}" } }, ["t(\"b.c\")"], []],
  ])("the lint reports %s", (_case, tables, sources, problems) => {
    const used = new Set<string>(sources.flatMap((s) => [...keysUsedIn(s)]));
    expect(lintLocales(tables as Record<string, object>, used)).toEqual(problems);
  });
});
