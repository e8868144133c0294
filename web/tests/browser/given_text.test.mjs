// Texts from the native side and the user (names, links, labels, notes,
// errors, a typed line) in Chromium: a bidirectional control in one never
// reorders it or what stands around it, and right-to-left letters stay
// inside their own text. env: KELP_PAGE_SERVER (see harness.mjs).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSession, emitEvent } from "./harness.mjs";

const session = browserSession();

const MiB = 1024 * 1024;
const RLO = "\u202E";
const SHOWN = "\uFFFD";
const HEBREW = "\u05E9\u05DC\u05D5\u05DD";

function route(id, label, extra = {}) {
  return { id, label, bytes: 4 * MiB, rate: MiB, connections: 4, target: 4, health: "active", error: null, ...extra };
}

const RUNNING = {
  id: 1,
  urls: [`https://x.example/${RLO}gnp.exe`],
  dir: "/home/user/Downloads",
  file_name: `invoice${RLO}fdp.exe`,
  status: "running",
  error: null,
  path: null,
  size: 64 * MiB,
  done: 8 * MiB,
  added_at: 0,
  finished_at: null,
  snapshot: {
    phase: "downloading",
    rate: 2 * MiB,
    eta_secs: 30,
    connections: 8,
    sources: 1,
    map: [],
    verdict: "network",
    shared_uplink: false,
    resumable: true,
    notes: [`mirror ${RLO}won`],
    routes: [
      route("eth0", `Wi${RLO}red`),
      route("wlan0", HEBREW),
      route("usb0", "Phone", { rate: 0, health: "retrying", error: `reset ${RLO}by peer` }),
    ],
  },
};

const FAILED = { ...RUNNING, id: 2, status: "failed", snapshot: null, file_name: "b.bin", error: `server said ${RLO}nope` };

const SEED = {
  items: [RUNNING, FAILED],
  routes: [
    { id: "eth0", label: `Wi${RLO}red`, bound: true },
    { id: "wlan0", label: "Wi-Fi", bound: false },
  ],
  interfaces: [
    { name: "eth0", label: `Lab ${RLO}net`, medium: "ethernet", up: true, has_gateway: true, link_bps: 1e9, addrs: ["10.0.0.2"] },
  ],
  settings: {
    // Short enough that the path box shows it whole, not cut in its middle.
    download_dir: `/srv/${RLO}nwoD`,
    max_concurrent: 3,
    connections_per_network: 32,
    speed_limit: 0,
    network_limits: {},
    networks: { mode: "auto" },
  },
};

// An element's characters as drawn, left to right on one line, beside the
// same characters in their logical order; characters drawn without width
// (controls, isolates) are left out of both.
function drawnAndLogical(selector) {
  const el = document.querySelector(selector);
  if (!el) return null;
  const chars = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getBoundingClientRect();
      if (box.width > 0) chars.push({ x: box.left, c: node.data[i] });
    }
  }
  const logical = chars.map((ch) => ch.c).join("");
  const drawn = [...chars].sort((a, b) => a.x - b.x).map((ch) => ch.c).join("");
  return { drawn, logical, text: el.textContent };
}

// Reads left to right as stored: nothing in it was reordered, and the
// control it held shows.
async function readsInOrder(page, selector) {
  const seen = await page.evaluate(drawnAndLogical, selector);
  assert.ok(seen, `${selector} is shown`);
  assert.equal(seen.drawn, seen.logical, selector);
  assert.ok(seen.text.includes(SHOWN), `${selector} shows its control: ${JSON.stringify(seen.text)}`);
  assert.ok(!seen.text.includes(RLO), selector);
}

const nextFrames = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

describe("texts from the native side and the user", () => {
  it("read as stored around their bidirectional controls, everywhere the page shows them", async () => {
    const { page, context, errors } = await session.open({
      seed: SEED,
      width: 1400,
      init: () => {
        window.__texts = [];
        const fill = CanvasRenderingContext2D.prototype.fillText;
        CanvasRenderingContext2D.prototype.fillText = function (text, ...args) {
          if (this.canvas.className === "threads") window.__texts.push(String(text));
          return fill.call(this, text, ...args);
        };
      },
    });
    await emitEvent(page, "kelp://item", RUNNING);
    await nextFrames(page);

    for (const selector of [
      '.row[data-id="1"] .fname',
      ".detail h2",
      ".detail .url",
      ".detail .note",
      ".flow-legend li:nth-child(1) .name",
      ".nets tbody tr:nth-child(1) td:first-child",
      ".nets tbody tr:nth-child(3) td:first-child",
      ".status .net",
    ]) {
      await readsInOrder(page, selector);
    }
    assert.equal(await page.textContent(".detail h2"), `invoice${SHOWN}fdp.exe`);
    assert.equal(await page.getAttribute('.row[data-id="1"] .fname', "title"), `invoice${SHOWN}fdp.exe`);
    assert.equal(await page.getAttribute(".detail h2", "title"), `invoice${SHOWN}fdp.exe`);
    assert.equal(await page.getAttribute(".nets tbody tr:nth-child(3) td:first-child", "title"), `reset ${SHOWN}by peer`);
    assert.ok((await page.evaluate(() => window.__texts)).includes(`WI${SHOWN}RED`));

    // Right-to-left letters stay inside their label: the links count after it
    // is not pulled in front of it.
    const [label, after] = await page.$eval(".flow-legend li:nth-child(2) .name", (name) => {
      const boxes = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return [...range.getClientRects()];
      };
      const small = name.querySelector("small");
      const labelBoxes = boxes(name.firstChild);
      return [Math.max(...labelBoxes.map((b) => b.right)), Math.min(...boxes(small).map((b) => b.left))];
    });
    assert.ok(after >= label - 0.5, `the links count starts at ${after}, the label ends at ${label}`);

    await page.click('.row[data-id="2"]');
    await readsInOrder(page, ".detail .err");

    await page.fill("#cmd-input", `say ${RLO}olleh`);
    await page.press("#cmd-input", "Enter");
    await page.waitForSelector("#cmd-out.bad");
    await readsInOrder(page, "#cmd-out");

    await page.click("text=⚙ Setup");
    await page.waitForSelector(".drawer .adapter-name");
    await readsInOrder(page, ".drawer .adapter-name strong");
    await readsInOrder(page, ".drawer .path code");
    await page.screenshot({ path: session.shot("given-text-drawer.png") });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
