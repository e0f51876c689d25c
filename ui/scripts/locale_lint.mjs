// Checks the translation tables against English and the keys the sources read.
// Usage: node scripts/locale_lint.mjs   (exits non-zero with one line per problem)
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

// tables: code -> nested table; used: set of keys the sources read. Returns problem lines.
export function lintLocales(tables, used) {
  const problems = [];
  const english = flatten(tables.en ?? {});
  for (const key of [...used].sort()) if (!(key in english)) problems.push(`en lacks the key ${key}`);
  for (const [code, table] of Object.entries(tables)) {
    if (code === "en") continue;
    for (const [key, text] of Object.entries(flatten(table))) {
      if (!(key in english)) {
        problems.push(`${code} has the path ${key}, which en lacks`);
        continue;
      }
      if (typeof text !== "string") {
        problems.push(`${code}: ${key} is not a text`);
        continue;
      }
      const known = placeholders(english[key]);
      for (const name of placeholders(text))
        if (!known.has(name)) problems.push(`${code}: ${key} has the placeholder {{${name}}}, which en lacks`);
    }
  }
  return problems;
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
  const problems = lintLocales(tables, used);
  for (const p of problems) console.error(p);
  console.log(`locale lint: ${Object.keys(tables).length} tables, ${used.size} keys used, ${problems.length} problems`);
  process.exit(problems.length ? 1 : 0);
}
