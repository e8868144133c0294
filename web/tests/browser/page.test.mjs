// The embedded page in a real browser, served as the program serves it by
// tools/kelp-page-server (the program's own provider and policy).
// env: KELP_PAGE_SERVER (the server binary); KELP_PAGE_SHOT (optional PNG path).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createServer } from "node:net";
import { after, before, test } from "node:test";
import { browserSession } from "./harness.mjs";

const session = browserSession();
let listener;
let listenerPort;
let connections = 0;

before(async () => {
  listener = createServer((socket) => {
    connections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
  listenerPort = listener.address().port;
});

after(() => listener?.close());

async function openPage(path = "/index.html") {
  const page = await session.browser.newPage({ viewport: { width: 1180, height: 760 } });
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  await page.goto(session.server.url + path);
  await page.waitForSelector("h1");
  return { page, errors };
}

const sha256 = (bytes) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;

test("the document's policy holds 'self' and the hash of each of its scripts; other answers carry none", async () => {
  const doc = await fetch(session.server.url + "/");
  const policy = doc.headers.get("content-security-policy");
  const html = await doc.text();
  const scripts = [...html.matchAll(/<script\b[^>]*\ssrc="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(scripts[0], "/theme-init.js");
  assert.equal(scripts.length, 2);
  const hashes = [];
  for (const src of scripts) {
    const res = await fetch(session.server.url + src);
    assert.equal(res.headers.get("content-type"), "text/javascript");
    assert.equal(res.headers.get("content-security-policy"), null);
    hashes.push(sha256(Buffer.from(await res.arrayBuffer())));
  }
  const directives = Object.fromEntries(
    policy.split(";").map((d) => d.trim().split(/\s+/)).map(([name, ...sources]) => [name, sources.join(" ")]),
  );
  assert.equal(directives["script-src"], ["'self'", ...hashes].join(" "));
  assert.equal(directives["default-src"], "'self'");
  assert.equal(directives["font-src"], "'self'");
  assert.equal(directives["connect-src"], "ipc:");
});

test("the page shows KELP in Geist Mono on #0b0b0d, fonts loaded from the table", async () => {
  const { page, errors } = await openPage();
  const state = await page.evaluate(async () => {
    await document.fonts.ready;
    const h1 = document.querySelector("h1");
    return {
      text: h1.textContent,
      background: getComputedStyle(document.body).backgroundColor,
      loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
      fontFiles: performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.endsWith(".woff2")),
    };
  });
  assert.equal(state.text, "KELP");
  assert.equal(state.background, "rgb(11, 11, 13)");
  assert.ok(state.loaded.includes("Geist Mono Variable"), JSON.stringify(state.loaded));
  assert.ok(state.fontFiles.length > 0 && state.fontFiles.every((p) => p.startsWith("/assets/")));
  if (process.env.KELP_PAGE_SHOT) await page.screenshot({ path: process.env.KELP_PAGE_SHOT });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a path that names no file gives the document", async () => {
  const { page } = await openPage("/settings");
  assert.equal(await page.textContent("h1"), "KELP");
  await page.close();
});

test("an inline script does not run; an inline style applies", async () => {
  const { page } = await openPage();
  const result = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.inlineRan = true";
    document.head.append(s);
    const div = document.createElement("div");
    div.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.append(div);
    await new Promise((r) => setTimeout(r, 100));
    return { ran: window.inlineRan === true, violations, color: getComputedStyle(div).color };
  });
  assert.equal(result.ran, false);
  assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
  assert.equal(result.color, "rgb(1, 2, 3)");
  await page.close();
});

test("a fetch to 127.0.0.1 is refused before any connection", async () => {
  const { page } = await openPage();
  const outcome = await page.evaluate(async (port) => {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return "fetched";
    } catch {
      return "refused";
    }
  }, listenerPort);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(outcome, "refused");
  assert.equal(connections, 0);
  await page.close();
});
