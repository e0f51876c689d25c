// Browser checks of both pages on the built UI: layout and navigation by keyboard, accessibility,
// theme colours, right-to-left, the slow back end, shortcut capture by real key events, and the
// overlay's sizes. Ends with "N passed, N failed".
import { ARTIFACTS, Results, axe, launch, openPage, shot, startServer } from "./harness.mjs";
import { SHOWN_LABEL, labelChecks } from "./labels.mjs";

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
      is_custom: false, supports_streaming: false, supports_language_detection: false, runnable: true }]`;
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

  // Every section with a back end that fills it: reachable, accessible, keyboard-usable.
  const FULL = BACKEND(`transcription_source: "api", post_process_enabled: true, debug_mode: true, experimental_enabled: true,
    update_checks_enabled: true, show_whats_new_on_update: true, whats_new_last_seen_version: "1.1.1", selected_model: "parakeet-tdt-0.6b-v2",
    llm_configs: [{ id: "llm_1767225600000_a1", name: "Primary", provider_type: "deepgram", endpoint: "https://api.deepgram.com/v1/listen", api_key: "k", model: "", prompt: "", keywords: "", enabled: true }],
    post_process_providers: [{ id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, models_endpoint: "/models", supports_structured_output: true },
      { id: "custom", label: "Custom", base_url: "http://llm.lan/v1", allow_base_url_edit: true, models_endpoint: "/models", supports_structured_output: false }],
    post_process_provider_id: "custom", post_process_prompts: [{ id: "p1", name: "Clean", prompt: "Fix: \${output}" }], post_process_selected_prompt_id: "p1"`,
  `get_available_models: () => [
      { id: "parakeet-tdt-0.6b-v2", name: "Parakeet TDT v2", description: "d", filename: "p.onnx", source: "Local", size_mb: 640, is_downloaded: true, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Parakeet", accuracy_score: 0.8, speed_score: 0.9, supports_translation: false, is_recommended: true, supported_languages: ["en"], supports_language_selection: false, is_custom: false, supports_streaming: false, supports_language_detection: false, runnable: true },
      { id: "canary-1b-v2", name: "Canary", description: "d", filename: "c.onnx", source: "Local", size_mb: 1536, is_downloaded: false, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Canary", accuracy_score: 0.9, speed_score: 0.5, supports_translation: true, is_recommended: false, supported_languages: ["de-AT", "en"], supports_language_selection: true, is_custom: false, supports_streaming: false, supports_language_detection: true, runnable: true }],
    get_current_model: () => "parakeet-tdt-0.6b-v2", get_transcription_model_status: () => "parakeet-tdt-0.6b-v2",
    "plugin:app|version": () => "1.1.1", "plugin:updater|check": () => null, is_portable: () => true, is_laptop: () => false,
    get_microphone_channels: () => 2, get_available_typing_tools: () => ["auto"],
    get_available_accelerators: () => ({ transcribe: ["auto", "cpu"], ort: ["cpu"], gpu_devices: [] }),
    get_history_entries: (a) => new Promise((r) => setTimeout(() => r({ has_more: false, entries: [
      { id: 2, file_name: "a.wav", timestamp: 1767225600, saved: true, title: "", transcription_text: "hello. world!", post_processed_text: null, post_process_prompt: null, source: "microphone", post_process_requested: false },
      { id: 1, file_name: "b.wav", timestamp: 1767139200, saved: false, title: "", transcription_text: "", post_processed_text: null, post_process_prompt: null, source: "microphone", post_process_requested: false }] }), 400)),
    get_file_transcription_entries: () => [{ id: 9, file_name: "f.wav", timestamp: 1767225600, saved: false, title: "", transcription_text: "from a file", post_processed_text: null, post_process_prompt: null, source: "file", post_process_requested: false }],
    get_app_dir_path: () => "/home/user/.local/share/murvelle", get_log_dir_path: () => "/home/user/.local/share/murvelle/logs",`);
  await r.run("every section: content, Tab, axe, screenshot", async () => {
    const { page, context, errors } = await openPage(browser, server.url, "/", { handlers: FULL });
    const nav = page.getByRole("navigation");
    await nav.waitFor();
    const labels = await nav.getByRole("button").allTextContents();
    r.check("nine sections", labels.length === 9, labels);
    const expected = {
      General: "Input Channel", History: "hello. world!", Models: "Downloaded Models", Advanced: "Paste Method", "API Config": "Primary",
      "Post Process": "Selected Prompt", Files: "from a file", Debug: "Live Logs", About: "Application Language",
    };
    for (const label of labels) {
      await nav.getByRole("button", { name: label, exact: true }).click();
      if (label === "History") await page.getByText("Loading history...").waitFor({ timeout: 350 });
      await page.getByRole("main").getByText(expected[label], { exact: true }).first().waitFor();
      await page.getByRole("navigation").getByRole("button", { name: label, exact: true }).focus();
      await page.keyboard.press("Tab");
      let inContent = false;
      for (let i = 0; i < 12 && !inContent; i++) {
        inContent = await page.evaluate(() => !!document.activeElement.closest("main"));
        if (!inContent) await page.keyboard.press("Tab");
      }
      r.check(`${label}: Tab reaches the content`, inContent);
      const a = await axe(page);
      r.check(`${label}: axe clean`, a.violations.length === 0, a.violations);
      await shot(page, `section-${label.toLowerCase().replace(/\s+/g, "-")}`);
    }
    await nav.getByRole("button", { name: "Models", exact: true }).click();
    await page.getByRole("searchbox").fill("zzz");
    r.check("a search matching nothing says so", await page.getByText("No models match this filter.").isVisible());
    r.check("the footer names the model and checks for updates",
      (await page.getByRole("contentinfo").textContent()).includes("Parakeet V2") && (await page.getByRole("contentinfo").textContent()).includes("Check for updates"));
    await nav.getByRole("button", { name: "Post Process", exact: true }).click();
    r.check("a plain-http base URL elsewhere warns", await page.getByRole("alert").filter({ hasText: "clear text" }).isVisible());
    await nav.getByRole("button", { name: "Debug", exact: true }).click();
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "New in Murvelle v0.9.0" });
    await dialog.waitFor();
    const note = await dialog.evaluate((d) => ({
      headings: [...d.querySelectorAll("h3")].map((h) => h.textContent),
      images: [...d.querySelectorAll("img")].map((i) => i.getAttribute("src")),
      links: [...d.querySelectorAll("a")].map((a) => a.getAttribute("href")),
    }));
    r.check("the note renders four headings, its image and its link",
      JSON.stringify(note.headings) === JSON.stringify(["Speech models that run here", "Streaming Support", "New Model Support", "Notes"]) &&
      note.images.length === 1 && note.links.length === 1, note);
    const d = await axe(page);
    r.check("axe clean on the what's-new dialog", d.violations.length === 0, d.violations);
    await shot(page, "whats-new");
    await page.keyboard.press("Escape");
    r.check("no page errors in the sections", errors.length === 0, errors);
    await context.close();
  });

  const overlayHandlers = (over = "") => `{ get_app_settings: () => ${SETTINGS(over)}, cancel_operation: () => null,
    "plugin:crash-report|breadcrumb": () => null, "plugin:crash-report|envelope": () => null }`;
  // Texts that do not fit their box: clipped without a tooltip that shows them whole, or spilling
  // out of a button or past the content's edge.
  const UNFIT = `(() => {
    const out = [];
    const main = document.querySelector("main");
    if (main && main.scrollWidth > main.clientWidth) out.push("main scrolls sideways: " + main.scrollWidth + " > " + main.clientWidth);
    for (const el of document.querySelectorAll("nav *, main *, footer *, [role=dialog] *")) {
      const text = el.textContent.trim();
      if (!text || el.getClientRects().length === 0 || el.closest("[role=log], pre, code, textarea, input, .sr-only")) continue;
      const s = getComputedStyle(el);
      const over = el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0;
      if (over && s.overflowX !== "visible" && !el.closest("[title]")?.title.includes(text)) out.push("clipped: " + text.slice(0, 60));
      if (over && s.overflowX === "visible" && el.children.length === 0) out.push("spills: " + text.slice(0, 60));
    }
    return out;
  })()`;
  for (const code of ["de", "ja", "ar", "ru", "bg"])
    await r.run(`${code}: the sections and the overlay`, async () => {
      // The window's smallest size, where long words are tightest.
      const viewport = { width: 680, height: 570 };
      const handlers = FULL.replace('app_language: "en"', `app_language: "${code}"`).replace("bindings: { transcribe:",
        'bindings: { transcribe_with_post_process: { id: "transcribe_with_post_process", name: "P", description: "d", default_binding: "ctrl+shift+space", current_binding: "ctrl+shift+space" }, transcribe:');
      const { page, context, errors } = await openPage(browser, server.url, "/", { handlers, viewport });
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      const nav = page.getByRole("navigation");
      await nav.waitFor();
      const ids = await nav.locator("li[data-section]").evaluateAll((items) => items.map((i) => i.dataset.section));
      r.check(`${code}: nine sections`, ids.length === 9, ids);
      const icons = await nav.locator("li[data-section] svg").evaluateAll((all) => all.map((i) => Math.round(i.getBoundingClientRect().width)));
      r.check(`${code}: every sidebar icon is 24 px wide beside its label`, icons.length === 9 && icons.every((w) => w === 24), icons);
      for (const id of ids) {
        await nav.locator(`li[data-section="${id}"] button`).click();
        await page.waitForTimeout(500);
        const unfit = await page.evaluate(UNFIT);
        r.check(`${code}: ${id} fits`, unfit.length === 0, unfit);
        // A key combination reads on one line; a long title beside it wraps instead.
        const broken = await page.evaluate(() => [...document.querySelectorAll("main [data-capture], main button[dir=ltr]")].filter((b) => {
          const text = document.createRange();
          text.selectNodeContents(b);
          return new Set([...text.getClientRects()].map((l) => Math.round(l.top))).size > 1;
        }).map((b) => b.textContent));
        r.check(`${code}: ${id}: shortcuts on one line`, broken.length === 0, broken);
        // Right to left, a run of digits and Latin letters still reads left to right: its first
        // character lies left of its last.
        const runs = { models: ["640 MB", "1.5 GB"], about: ["/home/user/.local/share/murvelle/logs", "dictation project.", "belong to their authors."], history: ["hello. world!"], debug: ["60\u00a0ms"] }[id] ?? [];
        if (code === "ar")
          for (const run of runs) {
            const order = await page.evaluate((run) => {
              const walker = document.createTreeWalker(document.querySelector("main"), NodeFilter.SHOW_TEXT);
              for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                const at = n.data.indexOf(run);
                if (at < 0) continue;
                const box = (i) => { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return r.getBoundingClientRect(); };
                return box(at).left < box(at + run.length - 1).left;
              }
              return null;
            }, run);
            r.check(`ar: "${run}" reads left to right in ${id}`, order === true, order);
          }
        await shot(page, `${code}-section-${id}`);
      }
      await page.locator("body").press("?");
      await page.getByRole("dialog").waitFor();
      const dialogUnfit = await page.evaluate(UNFIT);
      r.check(`${code}: the shortcuts help fits`, dialogUnfit.length === 0, dialogUnfit);
      const keyOrder = await page.getByRole("dialog").locator("kbd").evaluateAll((keys) => {
        const at = (name) => keys.find((k) => k.textContent === name).getBoundingClientRect().left;
        return at("Ctrl") < at("Shift") && at("Shift") < at("D");
      });
      r.check(`${code}: Ctrl + Shift + D reads left to right`, keyOrder, keyOrder);
      await shot(page, `${code}-shortcuts-help`);
      r.check(`${code}: no page errors`, errors.length === 0, errors);
      await context.close();

      const o = await openPage(browser, server.url, "/src/overlay/index.html", {
        handlers: overlayHandlers(`app_language: "${code}"`), label: "recording_overlay",
      });
      await o.page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0);
      const emit = (e, p) => o.page.evaluate(([e, p]) => window.__fake.emit(e, p), [e, p]);
      await emit("show-overlay", "transcribing");
      await o.page.waitForFunction(([c, sel]) => document.documentElement.lang === c && document.querySelector(sel)?.textContent, [code, SHOWN_LABEL]);
      await o.page.waitForTimeout(600);
      const label = await o.page.evaluate((sel) => {
        const l = document.querySelector(sel);
        return [l.textContent, l.scrollWidth <= l.clientWidth + 1];
      }, SHOWN_LABEL);
      r.check(`${code}: the overlay's working label is translated and fits`, label[0] !== "Transcribing..." && label[1], label);
      await shot(o.page, `${code}-overlay-working`);
      await emit("show-overlay", "streaming");
      await emit("recording-ready");
      await emit("stream-text-event", { committed: "Hello there", tentative: "world" });
      await o.page.waitForTimeout(600);
      await shot(o.page, `${code}-overlay-live-text`);
      r.check(`${code}: no overlay errors`, o.errors.length === 0, o.errors);
      await o.context.close();
    });

  // A short title beside a wide field at the window's smallest size: the field gives way, the
  // title keeps one line; the longest translations of it included.
  for (const code of ["en", "uk", "he", "ar"])
    await r.run(`${code}: the base URL title keeps one line beside its field`, async () => {
      const { page, context } = await openPage(browser, server.url, "/", {
        handlers: FULL.replace('app_language: "en"', `app_language: "${code}"`), viewport: { width: 680, height: 570 },
      });
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      await page.locator('nav li[data-section="postprocessing"] button').click();
      const row = await page.waitForFunction(() => {
        const input = document.querySelector("main input[dir=ltr][aria-label]");
        const title = input && [...document.querySelectorAll("main h3")].find((h) => h.textContent === input.getAttribute("aria-label"));
        if (!title) return null;
        const text = document.createRange();
        text.selectNodeContents(title);
        const box = title.closest(".flex.min-h-12").getBoundingClientRect(), field = input.getBoundingClientRect();
        return { title: title.textContent, lines: new Set([...text.getClientRects()].map((l) => Math.round(l.top))).size, field: Math.round(field.width), inside: field.left >= box.left && field.right <= box.right };
      });
      const got = await row.jsonValue();
      r.check(`${code}: "${got.title}" on one line, the field within its row`, got.lines === 1 && got.inside && got.field >= 240, JSON.stringify(got));
      await context.close();
    });

  await r.run("section switches: the same elements, page listeners and bridge listeners after 20 rounds as after 2", async () => {
    const { page, context, errors } = await openPage(browser, server.url, "/", { handlers: FULL });
    const nav = page.getByRole("navigation");
    await nav.waitFor();
    const labels = await nav.getByRole("button").allTextContents();
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const events = ["history-update-payload", "log://log", "settings-changed", "model-state-changed", "model-download-complete", "mic-level"];
    const counts = async () => {
      await page.waitForTimeout(500);
      await cdp.send("HeapProfiler.collectGarbage");
      const m = Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((x) => [x.name, x.value]));
      const bridge = await page.evaluate((names) => names.map((e) => window.__fake.listenerCount(e)), events);
      return { nodes: m.Nodes, listeners: m.JSEventListeners, bridge: bridge.join(",") };
    };
    const rounds = async (n) => {
      for (let i = 0; i < n; i++)
        for (const label of labels) {
          await nav.getByRole("button", { name: label, exact: true }).click();
          await page.evaluate(() => window.__fake.reset());
        }
      await nav.getByRole("button", { name: "General", exact: true }).click();
    };
    await rounds(2);
    const early = await counts();
    await rounds(18);
    const late = await counts();
    r.check("elements, listeners and bridge listeners unchanged", JSON.stringify(early) === JSON.stringify(late), [early, late]);
    r.check("no page errors over the switches", errors.length === 0, errors);
    await context.close();
  });

  await r.run("a download: progress and speed, verifying, then the switch after 500 ms", async () => {
    const handlers = FULL.replace("get_current_model:", `download_model: () => new Promise((r) => { window.__finishDownload = r; }),
      is_recording: () => false, set_active_model: () => { window.__switchedAt = performance.now(); return null; },
      get_current_model:`);
    const { page, context, errors } = await openPage(browser, server.url, "/", { handlers });
    await page.getByRole("navigation").getByRole("button", { name: "Models", exact: true }).click();
    await page.getByRole("button", { name: /Canary 1B v2/ }).click();
    const emit = (e, p) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [e, p]);
    await emit("model-download-progress", { model_id: "canary-1b-v2", downloaded: 0, total: 100 * 1048576, percentage: 0 });
    await page.waitForTimeout(600);
    await emit("model-download-progress", { model_id: "canary-1b-v2", downloaded: 50 * 1048576, total: 100 * 1048576, percentage: 50 });
    await page.getByText("Downloading 50%").first().waitFor();
    const speed = await page.getByRole("main").getByText(/MB\/s$/).textContent();
    r.check("progress and a speed in MB/s on the card", /^\d+\.\d MB\/s$/.test(speed), speed);
    r.check("the footer reads the download too", (await page.getByTestId("model-status").textContent()) === "Downloading 50%");
    await shot(page, "models-downloading");
    await emit("model-verification-started", "canary-1b-v2");
    await page.getByRole("main").getByText("Verifying...").waitFor();
    await emit("model-verification-completed", "canary-1b-v2");
    await page.evaluate(() => {
      const listed = window.__fake.handlers.get_available_models;
      window.__fake.handlers.get_available_models = () => listed().map((m) => ({ ...m, is_downloaded: true }));
      window.__finishDownload(null);
      window.__completedAt = performance.now();
      window.__fake.emit("model-download-complete", "canary-1b-v2");
    });
    await page.waitForFunction(() => window.__switchedAt !== undefined, null, { timeout: 5000 });
    const gap = await page.evaluate(() => window.__switchedAt - window.__completedAt);
    r.check("the switch to the new model comes 500 ms after completion", gap >= 500, gap);
    r.check("no page errors in the download", errors.length === 0, errors);
    await context.close();
  });

  await r.run("what's new once after an update, and the update failure", async () => {
    const handlers = BACKEND(`update_checks_enabled: true, show_whats_new_on_update: true, whats_new_last_seen_version: ""`,
      `"plugin:app|version": () => "1.1.1", "plugin:updater|check": () => Promise.reject("connection refused"),
       change_whats_new_last_seen_version_setting: () => null, get_transcription_model_status: () => null,`);
    const { page, context } = await openPage(browser, server.url, "/", { handlers });
    const note = page.getByRole("dialog", { name: "New in Murvelle v0.9.0" });
    await note.waitFor();
    // The note is longer than the window: its scrolling text must stop short of the panel's edge.
    const gap = await note.evaluate((d) => {
      const body = [...d.children].find((c) => getComputedStyle(c).overflowY === "auto");
      return [body.scrollHeight > body.clientHeight, d.getBoundingClientRect().bottom - body.getBoundingClientRect().bottom];
    });
    r.check("the what's-new text scrolls and ends above the dialog's bottom edge", gap[0] && gap[1] >= 12, gap);
    await page.getByRole("button", { name: "Update failed, click to retry" }).waitFor();
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__fake.namesCalled().includes("change_whats_new_last_seen_version_setting"));
    const stored = await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "change_whats_new_last_seen_version_setting").args);
    r.check("dismissal stores 0.9.0", stored.version === "0.9.0", stored);
    await context.close();
  });

  // The nothing-heard notice in every table: the whole sentence shows, no ellipsis.
  await r.run("the nothing-heard notice fits in every language", async () => {
    const { readdirSync } = await import("node:fs");
    const codes = readdirSync(new URL("../../src/locales", import.meta.url));
    const cut = [];
    for (const code of codes) {
      const o = await openPage(browser, server.url, "/src/overlay/index.html", {
        handlers: overlayHandlers(`app_language: "${code}"`), label: "recording_overlay",
      });
      await o.page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0);
      await o.page.evaluate(() => window.__fake.emit("show-overlay", "nothing_heard"));
      await o.page.waitForFunction((c) => document.documentElement.lang === c && document.querySelector(".snotice").textContent, code);
      await o.page.waitForTimeout(600);
      const [text, fits] = await o.page.evaluate(() => {
        const l = document.querySelector(".snotice");
        return [l.textContent, l.scrollWidth <= l.clientWidth + 1];
      });
      if (!fits) cut.push(`${code}: ${text}`);
      await o.context.close();
    }
    r.check(`the notice fits in all ${codes.length} languages`, cut.length === 0, cut);
  });

  // The overlay: widths, bar heights, top position, RTL.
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
    await page.locator(".ov-stage:not(.off) .scard").waitFor();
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
      const dot = document.querySelector(".sbase:not(.off) .sdot").getBoundingClientRect();
      const x = document.querySelector(".sbase:not(.off) .sx").getBoundingClientRect();
      return [card.top, document.querySelector(".ov-stage").dir, dot.left > x.left];
    });
    r.check("top position, right to left (dot right, cancel left)", top[0] === 0 && top[1] === "rtl" && top[2] === true, top);
    await shot(page, "overlay-top");
    await page.evaluate(() => window.__fake.reset());
    await page.locator(".sbase:not(.off) button[aria-label=cancel]").click();
    const calls = await page.evaluate(() => window.__fake.calls);
    r.check("cancel sends only cancel_operation", calls.length === 1 && calls[0].cmd === "cancel_operation", calls);
    r.check("no overlay errors", errors.length === 0, errors);
    await context.close();
  });

  await labelChecks(r, browser, server, { BACKEND, FULL, overlayHandlers });
} finally {
  await browser.close();
  await server.close();
}
console.log(`INFO screenshots in ${ARTIFACTS}`);
process.exit(r.report());
