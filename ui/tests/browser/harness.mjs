// Runs the built pages (ui/dist) in Debian's Chromium with the scripted bridge injected before
// load, served from a loopback server this harness starts and stops.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdirSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";
import { installFakeBridge } from "../../src/test/fake_bridge.js";

const ROOT = resolve(import.meta.dirname, "../..");
const DIST = join(ROOT, "dist");
export const ARTIFACTS = resolve(ROOT, "..", process.env.UI_ARTIFACTS ?? "build/test-artifacts/ui");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json" };

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = join(DIST, path.endsWith("/") ? path + "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
}

// handlers: source text of an object literal of command handlers, run inside the page.
export async function openPage(browser, base, path,
  { handlers = "{}", label = "main", platform = "linux", colorScheme = "light", locale, viewport = { width: 900, height: 640 } } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, locale, reducedMotion: "reduce" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript({
    content: `(${installFakeBridge.toString()})(window, { label: ${JSON.stringify(label)}, platform: ${JSON.stringify(platform)}, handlers: (${handlers}) });`,
  });
  await page.goto(base + path);
  return { page, context, errors };
}

export async function axe(page) {
  await page.evaluate(await readFile(join(ROOT, "node_modules/axe-core/axe.min.js"), "utf8"));
  return page.evaluate(async () => {
    // WCAG 2.1 A and AA, and the visible text inside each control's name (an experimental rule,
    // so named). The theme's colours are fixed: their contrast is counted apart, not failed.
    const r = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag21a", "wcag2aa", "wcag21aa", "cat.name-role-value"] },
      rules: { "label-content-name-mismatch": { enabled: true }, "color-contrast": { enabled: false } },
    });
    const contrast = await window.axe.run(document, { runOnly: ["color-contrast"] });
    return { violations: r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`), contrast: contrast.violations.length };
  });
}

export function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: join(ARTIFACTS, `chromium-${name}.png`) });
}

export class Results {
  constructor() {
    this.list = [];
  }
  check(label, ok, detail = "") {
    this.list.push([label, !!ok, detail]);
  }
  // BROWSER_ONLY=regex runs only the checks whose label it matches.
  async run(label, body) {
    if (process.env.BROWSER_ONLY && !new RegExp(process.env.BROWSER_ONLY).test(label)) return;
    try {
      await body();
    } catch (e) {
      this.check(label, false, String(e && e.stack ? e.stack : e));
    }
  }
  report() {
    let passed = 0;
    for (const [label, ok, detail] of this.list) {
      console.log((ok ? "PASS " : "FAIL ") + label + (ok ? "" : `: ${detail}`));
      passed += ok;
    }
    console.log(`${passed} passed, ${this.list.length - passed} failed`);
    return passed === this.list.length && this.list.length > 0 ? 0 : 1;
  }
}
