import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { boundPdfWorker } from "./src/features/properties/pdf-budget.ts";

/** The PDF parser's worker, with the preview's bounds put in where it allocates. */
const boundedPdfWorker = {
  name: "orvane-bounded-pdf-worker",
  transform(code: string, id: string) {
    // The module itself, not the page's `?worker` import of it (a constructor that loads the worker's script).
    return /[\\/]pdfjs-dist[\\/]build[\\/]pdf\.worker\.mjs$/.test(id) ? { code: boundPdfWorker(code), map: null } : null;
  },
};

// The shell embeds dist/ and serves it under a content security policy that
// allows scripts only from its own origin plus the bundle's hash. So index.html
// loads exactly one script bundle and one style sheet under /assets/, with no
// inline script; modules used only later (the PDF renderer) are separate
// chunks under /assets/, imported on first use, so the page's start does not
// parse them. The PDF parser is a worker script of its own under /assets/,
// loaded from the app's origin (which the policy's 'self' allows).
export default defineConfig({
  plugins: [react(), tailwindcss(), boundedPdfWorker],
  worker: {
    format: "es",
    plugins: () => [boundedPdfWorker],
  },
  base: "/",
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  server: {
    port: 1433,
    strictPort: true,
    host: "127.0.0.1",
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "safari16",
    modulePreload: false,
    sourcemap: false,
    // Vite's 500 kB warning is about pages fetched over a network. These
    // chunks are read from the binary's own memory, so their size costs parse
    // time only, which bench/ui measures: the start bundle (about 740 kB) at
    // start-up, pdf.js's worker (about 980 kB) on the first PDF. The limit
    // sits above both, so the warning marks real growth.
    chunkSizeWarningLimit: 1100,
  },
  test: {
    // Pure logic runs in node; component tests ask for jsdom in their first line.
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Component tests run many at once; a loaded machine must not fail them on time alone.
    testTimeout: 30000,
    env: { TZ: "UTC" },
  },
});
