import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

// The built page is packed into the program and served under a policy of
// `font-src 'self'` and `script-src 'self'` plus hashes, so nothing may be
// inlined: a font as a data: address or a script in the document would be refused.
export default defineConfig({
  plugins: [solid()],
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
