import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;
const version = (JSON.parse(readFileSync(resolve(root, "package.json"), "utf8")) as { version: string }).version;

// Both pages load one shared module holding the React runtime, the translations and the
// shell interface; libraries only the main window uses stay in its own program.
const SHARED_PACKAGES = ["/node_modules/react/", "/node_modules/react-dom/", "/node_modules/scheduler/",
  "/node_modules/i18next/", "/node_modules/react-i18next/"];
// The rich-text lookup (Trans and its markup parser) only the main window uses.
const MAIN_ONLY = ["/node_modules/react-i18next/dist/es/Trans.js", "/node_modules/react-i18next/dist/es/TransWithoutContext.js"];
function sharedChunk(id: string): string | undefined {
  if (MAIN_ONLY.some((p) => id.includes(p))) return undefined;
  if (id.includes("/src/shared/") || id.includes("/src/locales/")) return "theme";
  if (SHARED_PACKAGES.some((p) => id.includes(p))) return "theme";
  return undefined;
}

// Texts not yet translated are empty and fall back to English anyway; the pages need not
// carry their key paths.
function pruneEmpty(node: unknown): unknown {
  if (node === null || typeof node !== "object") return node;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(node)) {
    const kept = pruneEmpty(v);
    if (kept === "" || (kept !== null && typeof kept === "object" && Object.keys(kept).length === 0)) continue;
    out[k] = kept;
  }
  return out;
}
function untranslatedTexts(): Plugin {
  return {
    name: "murvelle-untranslated-texts",
    enforce: "pre",
    transform(code, id) {
      if (!/\/locales\/[^/]+\/translation\.json$/.test(id)) return null;
      return { code: JSON.stringify(pruneEmpty(JSON.parse(code))), map: null };
    },
  };
}

export default defineConfig({
  plugins: [untranslatedTexts(), react(), tailwindcss()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // WebKitGTK supports module preloads natively.
    modulePreload: { polyfill: false },
    // The shared module carries all 24 translation tables in memory (about 1 MB before compression).
    chunkSizeWarningLimit: 1200,
    rolldownOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "src/overlay/index.html"),
        theme: resolve(root, "src/shared/index.ts"),
      },
      // Keeps every export of the shared module, used by a page or not yet.
      preserveEntrySignatures: "allow-extension",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks: sharedChunk,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
  },
});
