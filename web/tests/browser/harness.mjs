// What the browser tests share: the embedded page served as the program
// serves it, by tools/kelp-page-server (KELP_PAGE_SERVER, the program's own
// provider and policy), and Debian's Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Resolves with the server's base address and a way to stop it.
export async function startPageServer() {
  const server = spawn(process.env.KELP_PAGE_SERVER, [], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.stdout.once("data", (chunk) => resolve(String(chunk).trim()));
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => server.kill() };
}

export function launchChromium() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumArgs, headless: true });
}

// The program's item and settings as its views test writes them, for the
// scripted program to take its fields from.
const golden = (name) => JSON.parse(readFileSync(new URL(`../../../tests/golden/${name}`, import.meta.url), "utf8"));
const FAKE_BACKEND =
  `window.__golden = ${JSON.stringify({ item: golden("item.json"), settings: golden("settings.json") })};\n` +
  readFileSync(new URL("./fake_backend.js", import.meta.url), "utf8");

// A new context and page on the served page, with the scripted program
// seeded by `seed` and `theme` stored as the look's choice. `init` runs in the
// page before its scripts. Collects the page's errors (the browser asks for a
// favicon the page never names: that one is not an error). Resolves once the
// page has started: the periodic refresh follows the list.
export async function openPage(browser, server, { seed = {}, theme = null, width = 1180, height = 760, init = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.location().url.endsWith("/favicon.ico")) errors.push(msg.text());
  });
  await page.addInitScript(
    ({ seed, theme }) => {
      window.__seed = seed;
      if (theme) localStorage.setItem("kelp.theme", theme);
    },
    { seed, theme },
  );
  if (init) await page.addInitScript(init);
  await page.addInitScript({ content: FAKE_BACKEND });
  await page.goto(`${server.url}/index.html`);
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "interfaces"));
  await page.evaluate(() => document.fonts.ready);
  return { page, context, errors };
}

// One page server and one Chromium for the tests of a file: started before
// them, stopped after them. `open` is openPage on the two; `shot(name)` the
// path of a screenshot in KELP_SCREENSHOTS (default: a temporary folder, made
// and printed at the first shot). Call at the top of a test file.
export function browserSession() {
  let shots = process.env.KELP_SCREENSHOTS;
  const session = {
    browser: null,
    server: null,
    open: (options) => openPage(session.browser, session.server, options),
    shot: (name) => {
      if (!shots) {
        shots = mkdtempSync(join(tmpdir(), "kelp-page-shots-"));
        console.log(`screenshots in ${shots}`);
      }
      return join(shots, name);
    },
  };
  before(async () => {
    session.server = await startPageServer();
    session.browser = await launchChromium();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.stop();
  });
  return session;
}

export const callsOf = (page, cmd) => page.evaluate((cmd) => window.__fake.calls.filter((c) => c.cmd === cmd), cmd);

export const emitEvent = (page, name, value) =>
  page.evaluate(([name, text]) => window.__kelpEmit(name, text), [name, JSON.stringify(value)]);
