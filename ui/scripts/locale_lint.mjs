// Checks the translation tables against English and the keys the sources read.
// Usage: node scripts/locale_lint.mjs   (exits non-zero with one line per problem; prints how many
// texts of each language are the same as English)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export function flatten(tree, prefix = "", out = {}) {
  for (const [name, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${name}` : name;
    if (value !== null && typeof value === "object") flatten(value, path, out);
    else out[path] = value;
  }
  return out;
}

export function placeholders(text) {
  return new Set([...String(text).matchAll(/\{\{\s*([^}\s]+)\s*\}\}/g)].map((m) => m[1]));
}

// Markers such as ${output} that the user types into a prompt; they are shown as written.
export function literalMarkers(text) {
  return [...String(text).matchAll(/\$\{[^}]*\}/g)].map((m) => m[0]).sort();
}

// Tags of a text, sorted, or null when they do not nest properly or a bracket is left open.
export function markup(text) {
  const tags = [];
  const open = [];
  const pattern = /<(\/?)([A-Za-z][\w-]*)\s*(\/?)>/g;
  for (const m of String(text).matchAll(pattern)) {
    const [, closing, name, selfClosing] = m;
    if (selfClosing) tags.push(`<${name}/>`);
    else if (!closing) {
      open.push(name);
      tags.push(`<${name}>`);
    } else {
      if (open.pop() !== name) return null;
      tags.push(`</${name}>`);
    }
  }
  const stray = String(text).replace(pattern, "");
  if (open.length || /<\/?[A-Za-z]/.test(stray)) return null;
  return tags.sort();
}

// Names and technical tokens a translation keeps as they are. A text the same as English passes
// when nothing but these, placeholders, numbers and punctuation is left in it.
export const KEPT_TOKENS = [
  "Murvelle", "Tovik", "OpenAI", "Gemini", "GitHub", "macOS", "ggml", "transcribe.cpp", "ONNX", "API", "URL", "GPU", "LLM",
  "Ctrl", "Cmd", "Shift", "Super", "Insert", "Enter", "MB/s", "pid", "v", "Kubernetes",
];
const TOKEN = new RegExp(`(?<!\\p{L})(?:${KEPT_TOKENS.map((t) => t.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")).join("|")})(?!\\p{L})`, "gu");

// The model names of the catalogue are names as a whole.
const NAME_KEYS = /^onboarding\.models\..+\.name$/;

// Words that are spelt the same in a language as in English, by language.
export const SAME_WORDS = {
  cs: ["Model"],
  da: ["Output", "Minimal", "Prompt", "Version"],
  de: ["Version"],
  es: ["General", "Experimental"],
  fr: ["Microphone", "Volume", "Transcription", "Direct", "Version", "Application", "Sections"],
  it: ["Volume", "Mouse"],
  nl: ["Volume", "Model"],
  pl: ["Model", "Prompt"],
  pt: ["Volume", "Experimental", "Mouse"],
  sv: ["Prompt", "Version", "System", "Status"],
  tr: ["Model"],
};

function onlyTokens(text) {
  let rest = String(text).replace(/\{\{[^}]*\}\}/g, " ").replace(/\$\{[^}]*\}/g, " ");
  rest = rest.replace(TOKEN, " ");
  // A path or an address is a token as a whole.
  rest = rest.replace(/(?:https?:\/\/|\/)[\w./-]+/g, " ");
  return !/\p{L}/u.test(rest);
}

// tables: code -> nested table; used: set of keys the sources read.
// Returns { problems: lines, same: code -> count of texts equal to English }.
export function checkLocales(tables, used, { sameWords = SAME_WORDS } = {}) {
  const problems = [];
  const same = {};
  const english = flatten(tables.en ?? {});
  // A key read with a count resolves to its plural forms.
  for (const key of [...used].sort())
    if (!(key in english) && !(`${key}_other` in english)) problems.push(`en lacks the key ${key}`);
  for (const [key, text] of Object.entries(english))
    if (typeof text === "string" && markup(text) === null) problems.push(`en: ${key} has broken markup`);
  for (const [code, table] of Object.entries(tables)) {
    if (code === "en") continue;
    const texts = flatten(table);
    same[code] = 0;
    for (const key of Object.keys(english))
      if (!(key in texts)) problems.push(`${code} lacks the key ${key}`);
    for (const [key, text] of Object.entries(texts)) {
      if (!(key in english)) {
        problems.push(`${code} has the path ${key}, which en lacks`);
        continue;
      }
      if (typeof text !== "string") {
        problems.push(`${code}: ${key} is not a text`);
        continue;
      }
      if (text.trim() === "") {
        problems.push(`${code}: ${key} is empty`);
        continue;
      }
      const source = english[key];
      const known = placeholders(source);
      const found = placeholders(text);
      for (const name of found) if (!known.has(name)) problems.push(`${code}: ${key} has the placeholder {{${name}}}, which en lacks`);
      for (const name of known) if (!found.has(name)) problems.push(`${code}: ${key} lacks the placeholder {{${name}}}`);
      const braces = (text.match(/\{\{/g) ?? []).length + (text.match(/\}\}/g) ?? []).length;
      const whole = [...text.matchAll(/\{\{\s*[^}\s]+\s*\}\}/g)].length;
      if (braces !== 2 * whole) problems.push(`${code}: ${key} has a broken placeholder`);
      if (literalMarkers(text).join() !== literalMarkers(source).join())
        problems.push(`${code}: ${key} must keep ${literalMarkers(source).join(" ") || "no marker"} as written`);
      const tags = markup(text);
      if (tags === null) problems.push(`${code}: ${key} has broken markup`);
      else if (tags.join() !== (markup(source) ?? []).join()) problems.push(`${code}: ${key} has markup other than en's`);
      if (text === source) {
        same[code] += 1;
        if (!NAME_KEYS.test(key) && !onlyTokens(text) && !(sameWords[code] ?? []).includes(text))
          problems.push(`${code}: ${key} is the same as en ("${text}")`);
      }
    }
  }
  return { problems, same };
}

export function lintLocales(tables, used, options) {
  return checkLocales(tables, used, options).problems;
}

// Literal keys handed to the translation lookup, or named as label keys in tables.
export function keysUsedIn(source) {
  const found = new Set();
  const patterns = [
    /\bt\(\s*["']([A-Za-z0-9_.-]+)["']/g,
    /\b(?:labelKey|titleKey|descriptionKey|textKey|i18nKey)\s*[:=]\s*["']([A-Za-z0-9_.-]+)["']/g,
  ];
  for (const pattern of patterns) for (const m of source.matchAll(pattern)) found.add(m[1]);
  return found;
}

function sourcesUnder(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sourcesUnder(path, out);
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name)) out.push(path);
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const src = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
  const tables = {};
  for (const code of readdirSync(join(src, "locales")))
    tables[code] = JSON.parse(readFileSync(join(src, "locales", code, "translation.json"), "utf8"));
  const used = new Set();
  for (const file of sourcesUnder(src)) for (const key of keysUsedIn(readFileSync(file, "utf8"))) used.add(key);
  const { problems, same } = checkLocales(tables, used);
  for (const p of problems) console.error(p);
  console.log(`same as English: ${Object.entries(same).map(([code, n]) => `${code} ${n}`).join(", ")}`);
  console.log(`locale lint: ${Object.keys(tables).length} tables, ${used.size} keys used, ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
