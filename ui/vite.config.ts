import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const root = import.meta.dirname;

// Both pages load one shared module holding the React runtime and the shell
// interface, so a page program carries only its own code.
function sharedChunk(id: string): string | undefined {
  if (id.includes("/node_modules/") || id.includes("/src/shared/")) return "theme";
  return undefined;
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // WebKitGTK supports module preloads natively.
    modulePreload: { polyfill: false },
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
  },
});
