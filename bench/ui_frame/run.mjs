// Page figures of the built UI (ui/dist): compressed size per page and of the shared module, and in
// Chromium with the scripted bridge, navigation start to layout painted (in English and four other
// languages), "show-overlay" to pill painted, each section chosen to its content painted (85 models,
// 100,000 history rows), a model search keystroke and the live log under 2,000 records a second.
// Usage: node bench/ui_frame/run.mjs   (after the UI build; prints one line per figure)
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";
import { launch, openPage, startServer } from "../../ui/tests/browser/harness.mjs";

const dist = resolve(import.meta.dirname, "../../ui/dist");
const assets = readdirSync(join(dist, "assets"));
const pick = (prefix) => assets.filter((a) => a.startsWith(prefix)).map((a) => join(dist, "assets", a));
const pages = {
  main: [join(dist, "index.html"), ...pick("main-"), ...pick("theme-")],
  overlay: [join(dist, "src/overlay/index.html"), ...pick("overlay-"), ...pick("theme-")],
};
for (const [name, files] of Object.entries(pages)) {
  let br = 0, gz = 0;
  for (const f of files) {
    const b = readFileSync(f);
    br += brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    gz += gzipSync(b, { level: 9 }).length;
  }
  console.log(`size ${name}: brotli ${(br / 1024).toFixed(1)} KiB, gzip ${(gz / 1024).toFixed(1)} KiB`);
}
for (const f of pick("theme-"))
  console.log(`size shared module: ${readFileSync(f).length} bytes, brotli ${brotliCompressSync(readFileSync(f), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length} bytes`);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const settingsIn = (code) => `({ onboarding_completed: true, bindings: {}, app_language: "${code}", overlay_position: "bottom" })`;
const handlersIn = (code) => `{ get_app_settings: () => ${settingsIn(code)}, get_default_settings: () => ${settingsIn(code)},
  check_custom_sounds: () => ({ start: false, stop: false }), get_available_models: () => [], get_current_model: () => "",
  get_available_microphones: () => [], get_available_output_devices: () => [],
  initialize_input_simulation: () => null, initialize_shortcuts: () => null }`;
const settings = settingsIn("en");
const handlers = handlersIn("en");
const server = await startServer();
const browser = await launch();
try {
  // The first render in English and in languages of other scripts and directions, each measured
  // to the layout painted in that language.
  for (const code of ["en", "de", "ja", "ar", "ru"]) {
    const layout = [];
    for (let i = 0; i < 5; i++) {
      const { page, context } = await openPage(browser, server.url, "/", { handlers: handlersIn(code) });
      await page.waitForFunction((c) => document.documentElement.lang === c && document.querySelector("nav"), code, { polling: "raf" });
      layout.push(await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now())))));
      await context.close();
    }
    console.log(`navigation start -> layout painted${code === "en" ? "" : ` (${code})`}: median of 5 ${median(layout).toFixed(1)} ms`);
  }

  const loads = [];
  for (let i = 0; i < 5; i++) {
    const o = await openPage(browser, server.url, "/src/overlay/index.html", { handlers, label: "recording_overlay" });
    await o.page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0, null, { polling: "raf" });
    loads.push(await o.page.evaluate(() => performance.now()));
    await o.context.close();
  }
  console.log(`overlay page: navigation start -> listening: median of 5 ${median(loads).toFixed(1)} ms`);

  const { page, context } = await openPage(browser, server.url, "/src/overlay/index.html", { handlers, label: "recording_overlay" });
  await page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0);
  const shows = await page.evaluate(async () => {
    const out = [];
    for (let i = 0; i < 20; i++) {
      window.__fake.emit("hide-overlay");
      await new Promise((r) => setTimeout(r, 20));
      const t0 = performance.now();
      window.__fake.emit("show-overlay", "recording");
      await new Promise((r) => {
        const wait = () => (document.querySelector(".ov-stage:not(.off) .scard") ? requestAnimationFrame(() => r()) : requestAnimationFrame(wait));
        wait();
      });
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`show-overlay -> pill painted: median ${median(shows).toFixed(1)} ms, worst of 20 ${Math.max(...shows).toFixed(1)} ms`);
  await context.close();

  // Sections: click in the sidebar -> next painted frame with the content, 85 models in the list.
  const model = `(i) => ({ id: "m" + i, name: "Model " + i, description: "About model " + i, filename: "m" + i + ".onnx", source: "Local",
    size_mb: 100 + i, is_downloaded: i % 4 === 0, is_downloading: false, partial_size: 0, is_directory: false, engine_type: "Parakeet",
    accuracy_score: 0.5, speed_score: 0.5, supports_translation: i % 3 === 0, is_recommended: i < 3, supported_languages: ["en", "de"],
    supports_language_selection: true, is_custom: false, supports_streaming: i % 5 === 0, supports_language_detection: true })`;
  const rows = `(cursor, limit) => { const top = cursor === null ? 100000 : cursor - 1; const entries = [];
    for (let id = top; id > top - limit && id > 0; id--) entries.push({ id, file_name: id + ".wav", timestamp: 1767225600 + id, saved: false, title: "",
      transcription_text: "entry " + id, post_processed_text: null, post_process_prompt: null, source: "microphone", post_process_requested: false });
    return { entries, has_more: top - limit > 0 }; }`;
  const full = `{ get_app_settings: () => ({ ...${settings}, debug_mode: true, show_whats_new_on_update: false }), get_default_settings: () => ${settings},
    check_custom_sounds: () => ({ start: false, stop: false }), get_current_model: () => "m0", get_transcription_model_status: () => "m0",
    get_available_models: () => Array.from({ length: 85 }, (_, i) => (${model})(i)),
    get_history_entries: ({ cursor, limit }) => (${rows})(cursor, limit), get_file_transcription_entries: () => [],
    get_available_microphones: () => [], get_available_output_devices: () => [], get_microphone_channels: () => 1,
    initialize_input_simulation: () => null, initialize_shortcuts: () => null, is_laptop: () => false,
    get_app_dir_path: () => "/data", get_log_dir_path: () => "/data/logs", get_available_typing_tools: () => ["auto"],
    "plugin:app|version": () => "1.1.1" }`;
  const s = await openPage(browser, server.url, "/", { handlers: full });
  await s.page.locator("nav").waitFor();
  const marks = { General: "Microphone", History: "entry 100000", Models: "Model 84", Advanced: "Paste Method", Files: "No file transcriptions yet",
    Debug: "Live Logs", About: "Application Language" };
  for (const [label, text] of Object.entries(marks)) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      await s.page.getByRole("button", { name: label === "General" ? "About" : "General", exact: true }).first().click();
      times.push(await s.page.evaluate(([label, text]) => new Promise((done) => {
        const button = [...document.querySelectorAll("nav button")].find((b) => b.textContent === label);
        const t0 = performance.now();
        button.click();
        const wait = () => (document.querySelector("main").innerText.includes(text) ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(wait));
        wait();
      }), [label, text]));
    }
    console.log(`section ${label} chosen -> content painted: median of 5 ${median(times).toFixed(1)} ms`);
  }
  await s.page.getByRole("button", { name: "Models", exact: true }).first().click();
  await s.page.getByText("Model 84", { exact: true }).waitFor();
  const keystrokes = await s.page.evaluate(async () => {
    const field = document.querySelector("input[type=search]");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const out = [];
    for (const text of ["m", "mo", "mod", "mode", "model", "model ", "model 1", "model 12"]) {
      const t0 = performance.now();
      setter.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await new Promise((r) => requestAnimationFrame(() => r()));
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`models search keystroke -> re-rendered: median of ${keystrokes.length} ${median(keystrokes).toFixed(1)} ms`);
  await s.page.getByRole("button", { name: "Debug", exact: true }).first().click();
  await s.page.getByText("Waiting for logs", { exact: false }).waitFor();
  const flushes = await s.page.evaluate(async () => {
    // 2,000 records a second for two seconds; each 250 ms flush is timed by its long frame.
    const timer = setInterval(() => { for (let i = 0; i < 20; i++) window.__fake.emit("log://log", { level: 3, message: "record " + performance.now() }); }, 10);
    const frames = [];
    let last = performance.now();
    await new Promise((done) => {
      const end = last + 2000;
      const tick = (now) => { frames.push(now - last); last = now; if (now < end) requestAnimationFrame(tick); else done(); };
      requestAnimationFrame(tick);
    });
    clearInterval(timer);
    return frames.sort((a, b) => b - a).slice(0, 8);
  });
  console.log(`live log at 2,000 records/s: the 8 longest frames ${flushes.map((f) => f.toFixed(1)).join(", ")} ms`);
  await s.context.close();
} finally {
  await browser.close();
  await server.close();
}
