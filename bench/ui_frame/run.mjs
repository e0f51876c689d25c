// Page figures of the built UI (ui/dist): compressed size per page, and in Chromium with the
// scripted bridge, navigation start to layout painted and "show-overlay" to pill painted.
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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const settings = `({ onboarding_completed: true, bindings: {}, app_language: "en", overlay_position: "bottom" })`;
const handlers = `{ get_app_settings: () => ${settings}, get_default_settings: () => ${settings},
  check_custom_sounds: () => ({ start: false, stop: false }), get_available_models: () => [], get_current_model: () => "",
  get_available_microphones: () => [], get_available_output_devices: () => [],
  initialize_input_simulation: () => null, initialize_shortcuts: () => null }`;
const server = await startServer();
const browser = await launch();
try {
  const layout = [];
  for (let i = 0; i < 5; i++) {
    const { page, context } = await openPage(browser, server.url, "/", { handlers });
    await page.locator("nav").waitFor();
    layout.push(await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now())))));
    await context.close();
  }
  console.log(`navigation start -> layout painted: median of 5 ${median(layout).toFixed(1)} ms`);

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
        const wait = () => (document.querySelector(".scard") ? requestAnimationFrame(() => r()) : requestAnimationFrame(wait));
        wait();
      });
      out.push(performance.now() - t0);
    }
    return out;
  });
  console.log(`show-overlay -> pill painted: median ${median(shows).toFixed(1)} ms, worst of 20 ${Math.max(...shows).toFixed(1)} ms`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
