// Browser checks of both pages on the built UI: layout and navigation by keyboard, accessibility,
// theme colours, right-to-left, the slow back end, shortcut capture by real key events, and the
// overlay's sizes. Ends with "N passed, N failed".
import { ARTIFACTS, Results, axe, launch, openPage, shot, startServer } from "./harness.mjs";

const SETTINGS = (over = "") => `({
  bindings: { transcribe: { id: "transcribe", name: "Transcribe", description: "d", default_binding: "ctrl+space", current_binding: "ctrl+space" } },
  onboarding_completed: true, debug_mode: false, post_process_enabled: false, transcription_source: "local",
  theme: "system", app_language: "en", overlay_position: "bottom", keyboard_implementation: "shell_shortcuts", ${over}
})`;
const BACKEND = (over = "", extra = "") => `{
  get_app_settings: () => ${SETTINGS(over)},
  get_default_settings: () => ${SETTINGS()},
  check_custom_sounds: () => ({ start: false, stop: false }),
  get_available_microphones: () => [], get_available_output_devices: () => [],
  initialize_input_simulation: () => null, initialize_shortcuts: () => null,
  get_available_models: () => [], get_current_model: () => "",
  "plugin:crash-report|breadcrumb": () => null, "plugin:crash-report|envelope": () => null,
  suspend_all_bindings: () => null, resume_all_bindings: () => null,
  change_binding: (a) => ({ success: true, binding: null, error: null }),
  cancel_operation: () => null,
  ${extra}
}`;

const r = new Results();
{
  // The overlay loads the shared module and its own program only.
  const { readdirSync, readFileSync } = await import("node:fs");
  const { join, resolve } = await import("node:path");
  const assets = join(resolve(import.meta.dirname, "../../dist"), "assets");
  const overlayCode = readdirSync(assets)
    .filter((a) => (a.startsWith("theme-") || a.startsWith("overlay-")) && a.endsWith(".js"))
    .map((a) => readFileSync(join(assets, a), "utf8"))
    .join("");
  const found = ["sonner", "zustand", "lucide"].filter((lib) => overlayCode.includes(`/${lib}`) || overlayCode.includes(`data-${lib}`) || overlayCode.includes(`${lib}-`));
  r.check("no main-only library in the overlay's code", found.length === 0, found);
}
const server = await startServer();
const browser = await launch();
try {
  await r.run("layout: landmarks, Tab order, arrows, axe", async () => {
    const { page, context, errors } = await openPage(browser, server.url, "/", { handlers: BACKEND() });
    await page.getByRole("navigation").waitFor();
    const names = await page.getByRole("navigation").getByRole("button").allTextContents();
    r.check("six entries by label", JSON.stringify(names) === JSON.stringify(["General", "History", "Models", "Advanced", "Files", "About"]), names);
    r.check("data-platform linux", (await page.getAttribute("html", "data-platform")) === "linux");
    const order = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => {
        const el = document.activeElement;
        const zone = el.closest("nav") ? "sidebar" : el.closest("main") ? "content" : el.closest("footer") ? "footer" : "other";
        const visible = getComputedStyle(el).outlineStyle !== "none";
        return `${zone}:${visible}`;
      }));
    }
    const zones = order.map((o) => o.split(":")[0]).filter((z, i, a) => z !== a[i - 1]);
    r.check("Tab runs sidebar → content", zones[0] === "sidebar" && zones[1] === "content", order);
    r.check("focus is visible", order.filter((o) => !o.startsWith("other")).every((o) => o.endsWith(":true")), order);
    await page.getByRole("navigation").getByRole("button", { name: "General" }).focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    r.check("arrows and Enter pick a section", (await page.getByRole("button", { name: "History" }).getAttribute("aria-current")) === "page");
    const a = await axe(page);
    r.check("axe clean on the layout", a.violations.length === 0, a.violations);
    console.log(`INFO contrast findings on the layout: ${a.contrast}`);
    await shot(page, "layout-general");
    await page.keyboard.press("?");
    await page.getByRole("dialog", { name: "Keyboard Shortcuts" }).waitFor();
    const d = await axe(page);
    r.check("axe clean on the help dialog", d.violations.length === 0, d.violations);
    await shot(page, "shortcuts-help");
    r.check("no page errors", errors.length === 0, errors);
    await context.close();
  });

  await r.run("shortcut capture with real key events", async () => {
    const { page, context } = await openPage(browser, server.url, "/", { handlers: BACKEND() });
    await page.getByRole("button", { name: /Transcribe Shortcut: Ctrl \+ Space/ }).click();
    await page.keyboard.down("Shift");
    await page.keyboard.down("Control");
    await page.keyboard.down("KeyK");
    await page.keyboard.up("KeyK");
    await page.keyboard.up("Control");
    await page.keyboard.up("Shift");
    await page.waitForFunction(() => window.__fake.namesCalled().includes("resume_all_bindings"));
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.cmd + (c.cmd === "change_binding" ? ":" + c.args.binding : "")));
    r.check("suspend → change shift+ctrl+k → resume", JSON.stringify(calls.filter((c) => /binding/.test(c))) ===
      JSON.stringify(["suspend_all_bindings", "change_binding:shift+ctrl+k", "resume_all_bindings"]), calls);
    await context.close();
  });

  for (const [scheme, theme, background, primary] of [
    ["dark", "system", "rgb(44, 43, 41)", "rgb(129, 140, 248)"],
    ["dark", "light", "rgb(251, 251, 251)", "rgb(129, 140, 248)"],
    ["light", "dark", "rgb(44, 43, 41)", "rgb(99, 102, 241)"],
    ["light", "system", "rgb(251, 251, 251)", "rgb(99, 102, 241)"],
  ])
    await r.run(`theme ${theme} on a ${scheme} system`, async () => {
      const { page, context } = await openPage(browser, server.url, "/", { handlers: BACKEND(`theme: "${theme}"`), colorScheme: scheme });
      await page.getByRole("navigation").waitFor();
      await page.waitForFunction((t) => (document.documentElement.getAttribute("data-theme") ?? "system") === t, theme);
      const got = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.style.cssText = "background: var(--color-background); color: var(--color-logo-primary)";
        document.body.appendChild(probe);
        const s = getComputedStyle(probe);
        return [s.backgroundColor, s.color, localStorage.getItem("tovik.theme")];
      });
      r.check(`theme ${theme} on ${scheme}: background, accent, cache`, got[0] === background && got[1] === primary && got[2] === theme, got);
      if (scheme === "dark" && theme === "system") await shot(page, "layout-dark");
      await context.close();
    });

  await r.run("Arabic runs right to left", async () => {
    const { page, context } = await openPage(browser, server.url, "/", { handlers: BACKEND(`app_language: "ar"`) });
    await page.waitForFunction(() => document.documentElement.dir === "rtl");
    await page.getByRole("navigation").waitFor();
    const side = await page.evaluate(() => {
      const nav = document.querySelector("nav").getBoundingClientRect();
      return [document.documentElement.lang, nav.left > window.innerWidth / 2];
    });
    r.check("lang ar, sidebar on the right", side[0] === "ar" && side[1] === true, side);
    await shot(page, "layout-ar");
    await context.close();
  });

  await r.run("slow back end and failing commands", async () => {
    const slow = BACKEND("", `get_app_settings: () => new Promise((r) => setTimeout(() => r(${SETTINGS()}), 2000)),`);
    const { page, context } = await openPage(browser, server.url, "/", { handlers: slow });
    await page.getByRole("status", { name: "Loading..." }).waitFor({ timeout: 1900 });
    r.check("a spinner named Loading... while the check is slow", true);
    await page.getByRole("navigation").waitFor({ timeout: 5000 });
    await page.evaluate(() => window.__fake.emit("paste-error", null));
    await page.getByText("Failed to Paste Text").waitFor();
    await shot(page, "toasts");
    await context.close();
  });

  await r.run("onboarding model screen", async () => {
    const models = `[{ id: "fixture", name: "Fixture Model", description: "Small test model", filename: "f.onnx", source: "Local", size_mb: 42,
      is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Parakeet", accuracy_score: 0.5,
      speed_score: 0.9, supports_translation: false, is_recommended: true, supported_languages: ["en"], supports_language_selection: false,
      is_custom: false, supports_streaming: false, supports_language_detection: false }]`;
    const { page, context } = await openPage(browser, server.url, "/", {
      handlers: BACKEND("onboarding_completed: false", `get_available_models: () => ${models}, set_active_model: () => null,`),
    });
    await page.getByText("Compatible Models").waitFor();
    const a = await axe(page);
    r.check("axe clean on the model screen", a.violations.length === 0, a.violations);
    await shot(page, "onboarding-model");
    await page.getByRole("button", { name: /Fixture Model/ }).press("Enter");
    await page.getByRole("navigation").waitFor();
    const names = await page.evaluate(() => window.__fake.namesCalled());
    r.check("Enter on a card selects it and ends onboarding",
      names.includes("set_active_model") && names.filter((n) => n === "initialize_shortcuts").length === 1, names);
    await context.close();
  });

  // The overlay: widths, bar heights, top position, RTL.
  const overlayHandlers = (over = "") => `{ get_app_settings: () => ${SETTINGS(over)}, cancel_operation: () => null,
    "plugin:crash-report|breadcrumb": () => null, "plugin:crash-report|envelope": () => null }`;
  await r.run("overlay states", async () => {
    const { page, context, errors } = await openPage(browser, server.url, "/src/overlay/index.html", {
      handlers: overlayHandlers(), label: "recording_overlay",
    });
    await page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0);
    const width = () => page.evaluate(() => document.querySelector(".scard")?.getBoundingClientRect().width);
    const emit = (e, p) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [e, p]);
    const settle = () => page.waitForTimeout(600);
    const states = [];
    await emit("show-overlay", "recording");
    await page.locator(".scard").waitFor();
    await settle();
    states.push(["arming", await width()]);
    r.check("axe clean on the pill", (await axe(page)).violations.length === 0);
    await shot(page, "overlay-arming");
    await emit("recording-ready");
    await emit("mic-level", Array(16).fill(1));
    for (let i = 0; i < 30; i++) await emit("mic-level", Array(16).fill(1));
    await page.waitForTimeout(200);
    const bars = await page.evaluate(() => [...document.querySelectorAll(".swave span")].map((b) => b.getBoundingClientRect().height));
    r.check("full level draws 18 px bars", bars.length === 9 && bars.every((h) => Math.abs(h - 18) < 0.2), bars);
    await shot(page, "overlay-recording");
    await emit("show-overlay", "transcribing");
    await settle();
    states.push(["working", await width()]);
    await shot(page, "overlay-working");
    await emit("show-overlay", "streaming");
    await settle();
    states.push(["live", await width()]);
    await emit("recording-ready");
    await emit("stream-text-event", { committed: "Hello there", tentative: "world" });
    await settle();
    states.push(["live text", await width()]);
    await shot(page, "overlay-live-text");
    r.check("widths 172/216/184/392", JSON.stringify(states.map((s) => Math.round(s[1]))) === "[172,216,184,392]", states);
    await page.evaluate(() => { window.__fake.handlers.get_app_settings = () => ({ overlay_position: "top", app_language: "ar" }); });
    await emit("show-overlay", "recording");
    await page.waitForFunction(() => document.querySelector(".ov-stage.top"));
    const top = await page.evaluate(() => {
      const card = document.querySelector(".scard").getBoundingClientRect();
      const dot = document.querySelector(".sdot").getBoundingClientRect();
      const x = document.querySelector(".sx").getBoundingClientRect();
      return [card.top, document.querySelector(".ov-stage").dir, dot.left > x.left];
    });
    r.check("top position, right to left (dot right, cancel left)", top[0] === 0 && top[1] === "rtl" && top[2] === true, top);
    await shot(page, "overlay-top");
    await page.evaluate(() => window.__fake.reset());
    await page.locator("button[aria-label=cancel]").click();
    const calls = await page.evaluate(() => window.__fake.calls);
    r.check("cancel sends only cancel_operation", calls.length === 1 && calls[0].cmd === "cancel_operation", calls);
    r.check("no overlay errors", errors.length === 0, errors);
    await context.close();
  });
} finally {
  await browser.close();
  await server.close();
}
console.log(`INFO screenshots in ${ARTIFACTS}`);
process.exit(r.report());
