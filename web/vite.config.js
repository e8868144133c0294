import { defineConfig } from "vite";
import solid from "vite-plugin-solid";
import { readFileSync } from "node:fs";

// The product version lives in the top CMakeLists.txt; the build passes it in
// KELP_VERSION, and a bare `vite`/`vitest` run reads it from there.
function productVersion() {
  if (process.env.KELP_VERSION) return process.env.KELP_VERSION;
  const cmake = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /project\(\s*kelp\s+VERSION\s+([0-9.]+)/i.exec(cmake);
  if (!found) throw new Error("no product version in CMakeLists.txt");
  return found[1];
}

// The built page is packed into the program and served under a policy of
// `font-src 'self'` and `script-src 'self'` plus hashes, so nothing may be
// inlined: a font as a data: address or a script in the document would be refused.
export default defineConfig({
  plugins: [solid()],
  define: { __KELP_VERSION__: JSON.stringify(productVersion()) },
  base: "/",
  publicDir: "public",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{js,jsx}"],
  },
});
