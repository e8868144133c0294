// What the browser tests share: the embedded page served as the program
// serves it, by tools/kelp-page-server (KELP_PAGE_SERVER, the program's own
// provider and policy), and Debian's Chromium.
import { spawn } from "node:child_process";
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
