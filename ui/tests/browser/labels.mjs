// Labels in every language and in both directions: sidebar and footer labels whole (no word cut,
// no tooltip over a neighbour), glyphs that no box clips, the footer's menu inside the window, a
// slider filled from its thumb's side. Called by pages.mjs with its browser and server.
import { readdirSync, readFileSync } from "node:fs";
import { openPage, shot } from "./harness.mjs";

// The overlay keeps every row and hides those it does not show ("off").
export const SHOWN_LABEL = ".ov-stage:not(.off) .sbase:not(.off) .swork-label";
export const INK = readFileSync(new URL("./ink.js", import.meta.url), "utf8");
const CODES = readdirSync(new URL("../../src/locales", import.meta.url));

// Each element's text: the number of lines, a word broken across two lines, and whether the box
// hides some of it.
const WHOLE = `((selector) => [...document.querySelectorAll(selector)].map((el) => {
  const node = [...el.childNodes].find((n) => n.nodeType === 3);
  const lines = (r) => new Set([...r.getClientRects()].map((l) => Math.round(l.top))).size;
  const all = document.createRange();
  all.selectNodeContents(el);
  let broken = null;
  for (const m of node ? node.data.matchAll(/[^\\s\\-\u2010]+/g) : []) {
    const r = document.createRange();
    r.setStart(node, m.index);
    r.setEnd(node, m.index + m[0].length);
    if (lines(r) > 1) broken = m[0];
  }
  return { text: el.textContent, lines: lines(all), broken, hidden: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 };
}))`;

// Marks the shown elements holding text that a box clips or clamps (up to the nearest scroll box,
// which clips on purpose) with data-ink-probe; returns how many.
const CLIPPED = `(() => {
  let n = 0;
  for (const el of document.querySelectorAll("[data-ink-probe]")) el.removeAttribute("data-ink-probe");
  for (const el of document.querySelectorAll("nav *, main *, footer *, [role=dialog] *")) {
    if (![...el.childNodes].some((c) => c.nodeType === 3 && c.data.trim()) || el.getClientRects().length === 0) continue;
    // Drawn text (the logo) and text kept for screen readers only are no labels.
    if (el.closest("svg, .sr-only")) continue;
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const c = getComputedStyle(a);
      if (/auto|scroll/.test(c.overflowX + c.overflowY)) break;
      if (c.overflowX !== "visible" || c.overflowY !== "visible" || c.webkitLineClamp !== "none") {
        el.setAttribute("data-ink-probe", "");
        n++;
        break;
      }
    }
  }
  return n;
})()`;

// The words of each element's text that lie on more than one line. Chinese and Japanese
// text breaks between any two characters, so only runs of other scripts count as words.
const WORDS_CUT = `((selector) => [...document.querySelectorAll(selector)].flatMap((el) => {
  const node = [...el.childNodes].find((n) => n.nodeType === 3);
  const cut = [];
  for (const m of node ? node.data.matchAll(/[^\\s\\-\u2010\\p{Script=Han}\\p{Script=Hiragana}\\p{Script=Katakana}\u3000-\u303f\uff00-\uffef]+/gu) : []) {
    const r = document.createRange();
    r.setStart(node, m.index);
    r.setEnd(node, m.index + m[0].length);
    if (new Set([...r.getClientRects()].filter((l) => l.width > 0).map((l) => Math.round(l.top))).size > 1) cut.push(m[0]);
  }
  return cut;
}))`;

// Colours across an element as drawn, at the given shares of its width on its middle row.
async function colours(page, locator, shares) {
  const png = (await locator.screenshot()).toString("base64");
  return page.evaluate(async ([png, shares]) => {
    const img = new Image();
    img.src = "data:image/png;base64," + png;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return shares.map((s) => [...g.getImageData(Math.round(s * (img.width - 1)), Math.floor(img.height / 2), 1, 1).data].slice(0, 3));
  }, [png, shares]);
}
const accent = ([r, , b]) => b - r > 40;

export async function labelChecks(r, browser, server, { BACKEND, FULL, overlayHandlers }) {
  // Every language at the window's smallest size, all nine sections shown, no model installed.
  await r.run("every language: sidebar and footer labels whole", async () => {
    const cut = [], ink = [], tips = [];
    for (const code of CODES) {
      const handlers = BACKEND(`app_language: "${code}", transcription_source: "api", post_process_enabled: true, debug_mode: true`);
      const { page, context } = await openPage(browser, server.url, "/", { handlers, viewport: { width: 680, height: 570 } });
      await page.waitForFunction((c) => document.documentElement.lang === c && document.querySelectorAll("nav li[data-section]").length === 9, code);
      await page.getByTestId("model-status").waitFor();
      for (const l of await page.evaluate(`${WHOLE}("nav li[data-section] button > span:last-child, [data-testid=model-status]")`))
        if (l.broken || l.hidden || l.lines > 2) cut.push(`${code}: ${JSON.stringify(l)}`);
      ink.push(...(await page.evaluate(`(${INK})("nav li[data-section] button, [data-testid=model-status]")`)).map((t) => `${code}: ${t}`));
      tips.push(...(await page.locator("nav [title]").evaluateAll((all) => all.map((e) => e.title))).map((t) => `${code}: ${t}`));
      if (code === "de" || code === "ar" || code === "ja") await shot(page, `${code}-labels`);
      await context.close();
    }
    r.check(`no sidebar or footer label cut in ${CODES.length} languages`, cut.length === 0, cut);
    r.check("every glyph of those labels shows", ink.length === 0, ink);
    r.check("no sidebar tooltip where the label shows whole", tips.length === 0, tips);
  });

  // The notice of a shortcut another program holds, at the window's smallest size: its button,
  // title and words wrap only between words, the button stays inside the notice, and General
  // marks the binding.
  await r.run("every language: a held shortcut's notice wraps between words", async () => {
    const cut = [], outside = [], unmarked = [];
    const held = `get_shortcut_problems: () => ["transcribe", "ctrl+space", "held_by_another_program", "Failed to register hotkey: Platform error: X error BadAccess (attempt to access private resource denied)"],`;
    for (const code of CODES) {
      const { page, context } = await openPage(browser, server.url, "/", { handlers: BACKEND(`app_language: "${code}"`, held), viewport: { width: 680, height: 570 } });
      await page.waitForFunction((c) => document.documentElement.lang === c && document.querySelector("[data-sonner-toast] [data-button]"), code);
      await page.waitForTimeout(500);
      for (const l of await page.evaluate(`${WORDS_CUT}("[data-sonner-toast] [data-button], [data-sonner-toast] [data-title], [data-sonner-toast] [data-description]")`))
        cut.push(`${code}: ${l}`);
      const box = await page.evaluate(() => {
        const t = document.querySelector("[data-sonner-toast]").getBoundingClientRect();
        const b = document.querySelector("[data-sonner-toast] [data-button]").getBoundingClientRect();
        return b.left >= t.left && b.right <= t.right;
      });
      if (!box) outside.push(code);
      if (!(await page.evaluate(() => !!document.querySelector("main button[aria-invalid=true]") && !!document.querySelector("main [role=img][aria-label]")))) unmarked.push(code);
      if (code === "en" || code === "de" || code === "ar") await shot(page, `${code}-held-shortcut`);
      await context.close();
    }
    r.check(`no word of the notice cut in ${CODES.length} languages`, cut.length === 0, cut);
    r.check("the notice's button lies inside it", outside.length === 0, outside);
    r.check("General marks the held binding", unmarked.length === 0, unmarked);
  });

  for (const code of ["ar", "he"])
    await r.run(`${code}: the footer's model menu, a slider's fill`, async () => {
      const handlers = FULL.replace('app_language: "en"', `app_language: "${code}", audio_feedback: true, audio_feedback_volume: 0.18`);
      const { page, context } = await openPage(browser, server.url, "/", { handlers, viewport: { width: 680, height: 570 } });
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      await page.locator("footer button[aria-haspopup=listbox]").click();
      const menu = await page.getByRole("listbox").evaluate((ul) => {
        const boxes = [ul, ...ul.querySelectorAll("li, li *")].map((e) => e.getBoundingClientRect()).filter((b) => b.width > 0);
        return { left: Math.min(...boxes.map((b) => b.left)), right: Math.max(...boxes.map((b) => b.right)), width: innerWidth };
      });
      r.check(`${code}: the model menu lies inside the window`, menu.left >= 0 && menu.right <= menu.width, JSON.stringify(menu));
      await shot(page, `${code}-model-menu`);
      await page.evaluate(() => window.__fake.emit("model-download-progress", { model_id: "canary-1b-v2", downloaded: 5, total: 10, percentage: 50 }));
      await page.waitForFunction(() => document.querySelector("[data-testid=model-status]").textContent.includes("50"));
      const ink = await page.evaluate(`(${INK})("[data-testid=model-status], [data-testid=download-strip] span")`);
      r.check(`${code}: every glyph of the footer's download state shows`, ink.length === 0, ink);
      await page.keyboard.press("Escape");
      await page.locator("main").click({ position: { x: 5, y: 5 } });
      const volume = page.locator("main input[type=range]");
      await volume.waitFor();
      // 18 %: the thumb sits near the start, the right edge; the fill is there, the left end bare.
      const [left, right] = await colours(page, volume, [0.04, 0.96]);
      r.check(`${code}: a slider at 18 % fills from the right, its start`, accent(right) && !accent(left), JSON.stringify({ left, right }));
      await context.close();
    });

  // Every label that a box clips or clamps, in the scripts that draw far above and below the
  // line, in every section and in the footer during a download: no glyph cut, with a pixel to spare (the
  // window's engine draws hinted glyphs up to a pixel past what the canvas measures here). The
  // footer's labels are held to their own boxes too, since the engine does not always draw again
  // what leaves them.
  for (const code of ["ar", "hi", "ne", "ja"])
    await r.run(`${code}: clipped and clamped labels keep their glyphs`, async () => {
      const handlers = FULL.replace('app_language: "en"', `app_language: "${code}"`);
      const { page, context } = await openPage(browser, server.url, "/", { handlers, viewport: { width: 680, height: 570 } });
      await page.waitForFunction((c) => document.documentElement.lang === c, code);
      await page.evaluate(() => window.__fake.emit("model-download-progress", { model_id: "canary-1b-v2", downloaded: 5, total: 10, percentage: 50 }));
      await page.waitForFunction(() => document.querySelector("[data-testid=download-strip] span"));
      const cut = [];
      let probed = 0;
      for (const id of await page.locator("nav li[data-section]").evaluateAll((items) => items.map((i) => i.dataset.section))) {
        await page.locator(`nav li[data-section="${id}"] button`).click();
        await page.waitForTimeout(400);
        probed += await page.evaluate(CLIPPED);
        cut.push(...(await page.evaluate(`(${INK})("[data-ink-probe]", { scrollBoxes: false, tolerance: -1 })`)).map((t) => `${id}: ${t}`));
      }
      cut.push(...(await page.evaluate(`(${INK})("[data-testid=model-status], [data-testid=download-strip] span", { own: true, tolerance: -1 })`)).map((t) => `footer: ${t}`));
      r.check(`${code}: every glyph of ${probed} clipped labels and the footer's shows`, cut.length === 0 && probed > 0, [...new Set(cut)]);
      await shot(page, `${code}-clipped-labels`);
      await context.close();
    });

  await r.run("ar: the overlay's working labels keep their glyphs", async () => {
    const o = await openPage(browser, server.url, "/src/overlay/index.html", { handlers: overlayHandlers(`app_language: "ar"`), label: "recording_overlay" });
    await o.page.waitForFunction(() => window.__fake.listenerCount("show-overlay") > 0);
    for (const mode of ["transcribing", "processing", "nothing_heard"]) {
      await o.page.evaluate((m) => window.__fake.emit("show-overlay", m), mode);
      await o.page.waitForFunction((sel) => document.documentElement.lang === "ar" && document.querySelector(sel)?.textContent, SHOWN_LABEL);
      await o.page.waitForTimeout(300);
      const cut = await o.page.evaluate(`(${INK})("${SHOWN_LABEL}")`);
      r.check(`ar: ${mode}: every glyph of the label shows`, cut.length === 0, cut);
      await shot(o.page, `ar-overlay-${mode}`);
    }
    await o.context.close();
  });
}
