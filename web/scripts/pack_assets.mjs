#!/usr/bin/env node
// Packs the built page into a C++ source: each file's brotli bytes and
// unpacked size under its absolute path, the CSP hash of every script, and
// the per-page list of inline hashes (empty: the document has none, and this
// script refuses a build that has some).
//
// usage: pack_assets.mjs <built page folder> <output .cpp>

import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error("usage: pack_assets.mjs <built page folder> <output .cpp>");
  process.exit(2);
}

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

function fail(message) {
  console.error(`pack_assets: ${message}`);
  process.exit(1);
}

const files = walk(distDir)
  .map((path) => ({ key: "/" + relative(distDir, path).split(sep).join("/"), bytes: readFileSync(path) }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0)); // byte order: the lookup bisects
const keys = new Set(files.map((f) => f.key));

// Everything the document and the style sheets name must be served.
function resolve(from, ref) {
  if (/^(data:|[a-z][a-z0-9+.-]*:|#)/i.test(ref)) return null;
  const url = new URL(ref, "kelp://app" + from);
  return decodeURIComponent(url.pathname);
}
for (const file of files) {
  const text = file.key.endsWith(".html") || file.key.endsWith(".css") ? file.bytes.toString("utf8") : null;
  if (text === null) continue;
  const refs = file.key.endsWith(".html")
    ? [...text.matchAll(/\s(?:src|href)="([^"]+)"/g)].map((m) => m[1])
    : [...text.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)].map((m) => m[1]);
  for (const ref of refs) {
    const target = resolve(file.key, ref);
    if (target !== null && !keys.has(target)) fail(`${file.key} refers to ${ref}, which the build did not produce`);
  }
  if (file.key.endsWith(".html")) {
    for (const m of text.matchAll(/<script\b([^>]*)>/gi)) {
      if (!/\ssrc=/.test(m[1])) fail(`${file.key} has an inline script`);
    }
    if (/<style\b/i.test(text) || /\sstyle="/i.test(text)) fail(`${file.key} has an inline style`);
  }
  if (/url\(\s*['"]?data:font/i.test(text)) fail(`${file.key} inlines a font`);
}
if (!keys.has("/index.html")) fail("the build has no /index.html");

const isText = (key) => /\.(html|js|css|json|svg|txt)$/.test(key);
const entries = files.map((f) => ({
  ...f,
  packed: brotliCompressSync(f.bytes, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_MODE]: isText(f.key) ? constants.BROTLI_MODE_TEXT : constants.BROTLI_MODE_GENERIC,
      [constants.BROTLI_PARAM_SIZE_HINT]: f.bytes.length,
    },
  }),
}));
// The start script first, then the bundles: the order in which the document loads them.
const scriptHashes = files
  .filter((f) => f.key.endsWith(".js"))
  .sort((a, b) => Number(a.key.startsWith("/assets/")) - Number(b.key.startsWith("/assets/")))
  .map((f) => `'sha256-${createHash("sha256").update(f.bytes).digest("base64")}'`);
const pages = files.filter((f) => f.key.endsWith(".html")).map((f) => f.key);

const cString = (s) => JSON.stringify(s); // keys are ASCII paths; JSON escapes are valid C++ here
function bytesLiteral(buf) {
  const lines = [];
  for (let i = 0; i < buf.length; i += 20) {
    lines.push("    " + [...buf.subarray(i, i + 20)].map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ") + ",");
  }
  return lines.join("\n");
}

let out = `// Generated from the built page by web/scripts/pack_assets.mjs. Do not edit.
#include "app/asset_table.hpp"

#include <array>

namespace kelp::app {
namespace {

`;
entries.forEach((e, i) => {
  out += `// ${e.key}: ${e.bytes.length} bytes\nconstexpr unsigned char packed_${i}[] = {\n${bytesLiteral(e.packed)}\n};\n\n`;
});
out += `constexpr std::array<Asset, ${entries.length}> assets{{\n`;
entries.forEach((e, i) => {
  out += `    {${cString(e.key)}, packed_${i}, ${e.bytes.length}},\n`;
});
out += `}};\n\nconstexpr std::array<std::string_view, ${scriptHashes.length}> script_hashes{{\n`;
for (const h of scriptHashes) out += `    ${cString(h)},\n`;
out += `}};\n\nconstexpr std::array<PageHashes, ${pages.length}> page_hashes{{\n`;
for (const p of pages) out += `    {${cString(p)}, {}},\n`;
out += `}};

}  // namespace

AssetTable embedded_assets() {
  return AssetTable{assets, script_hashes, page_hashes};
}

}  // namespace kelp::app
`;

mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(outFile + ".tmp", out);
renameSync(outFile + ".tmp", outFile);
const stored = entries.reduce((n, e) => n + e.packed.length, 0);
const plain = entries.reduce((n, e) => n + e.bytes.length, 0);
console.log(`pack_assets: ${entries.length} files, ${stored} bytes stored for ${plain}`);
