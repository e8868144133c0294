// The detail panel and its live views in Chromium, with a scripted running
// download on two networks behind the command channel (fake_backend.js).
// env: KELP_PAGE_SERVER (see harness.mjs); KELP_SCREENSHOTS, the folder for
// the screenshots (default: a temporary folder, printed).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSession, callsOf, emitEvent } from "./harness.mjs";

const session = browserSession();

const KiB = 1024;
const MiB = 1024 * KiB;

// A clock that only the test moves (the page's samples are stamped with it),
// and a log of the texts each canvas drew in its latest frame.
function instrument() {
  const start = performance.now();
  window.__clock = 0;
  performance.now = () => start + window.__clock;
  window.__texts = {};
  const proto = CanvasRenderingContext2D.prototype;
  const clear = proto.clearRect;
  proto.clearRect = function (...args) {
    window.__texts[this.canvas.className] = [];
    return clear.apply(this, args);
  };
  const fill = proto.fillText;
  proto.fillText = function (text, ...args) {
    (window.__texts[this.canvas.className] ??= []).push(String(text));
    return fill.call(this, text, ...args);
  };
}

// Coverage with holes: done, missing, half written, done.
const MAP = [...Array(100).fill(255), ...Array(40).fill(0), ...Array(40).fill(128), ...Array(76).fill(255)];

function route(id, label, rate, extra = {}) {
  return { id, label, bytes: 40 * MiB, rate, connections: 4, target: 4, health: "active", error: null, ...extra };
}

// Step k of the scripted download: wired speeds up, Wi-Fi holds 1 MiB/s.
function wiredRate(k) {
  return 0.6 * MiB + k * 40 * KiB;
}

function running(k, extra = {}) {
  const wired = wiredRate(k);
  const wifi = 1 * MiB;
  return {
    id: 7,
    urls: ["https://cdn.example.org/iso/debian-12.8-amd64-DVD-1.iso", "https://mirror.example.net/debian-12.8.iso"],
    dir: "/home/user/Downloads",
    file_name: "debian-12.8-amd64-DVD-1.iso",
    status: "running",
    error: null,
    path: null,
    size: 3.7 * 1024 * MiB,
    done: 1.4 * 1024 * MiB + k * 2 * MiB,
    added_at: 0,
    finished_at: null,
    snapshot: {
      phase: "downloading",
      rate: wired + wifi,
      eta_secs: 905 - k,
      connections: 8,
      sources: 2,
      map: MAP,
      verdict: "server_per_connection",
      shared_uplink: true,
      resumable: true,
      notes: ["Mirror 2 answered slower and was given fewer ranges"],
      routes: [route("eth0", "Wired", wired), route("wlan0", "Wi-Fi", wifi, { bytes: 31 * MiB })],
    },
    ...extra,
  };
}

const STEPS = 30;

// Thirty item events a second apart on the page's clock.
async function playDownload(page) {
  for (let k = 0; k < STEPS; k++) {
    await page.evaluate(() => (window.__clock += 1000));
    await emitEvent(page, "kelp://item", running(k));
  }
  await nextFrames(page);
}

const nextFrames = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

const pixel = (page, selector, x, y) =>
  page.$eval(
    selector,
    (canvas, [x, y]) => [...canvas.getContext("2d").getImageData(x, y, 1, 1).data],
    [x, y],
  );

// Dark and light, at the window's first size and at its smallest, from the
// panel's top and scrolled to its end.
async function screenshots(page, name, beforeEach = async () => {}) {
  for (const [theme, width, height] of [
    ["dark", 1180, 760],
    ["light", 1180, 760],
    ["light", 860, 560],
    ["dark", 860, 560],
  ]) {
    await useTheme(page, theme);
    await beforeEach();
    await page.setViewportSize({ width, height });
    await nextFrames(page);
    await page.screenshot({ path: session.shot(`detail-${name}-${theme}-${width}.png`) });
    await page.$eval(".detail", (panel) => (panel.scrollTop = panel.scrollHeight));
    await nextFrames(page);
    await page.screenshot({ path: session.shot(`detail-${name}-${theme}-${width}-end.png`) });
    await page.$eval(".detail", (panel) => (panel.scrollTop = 0));
  }
  await page.setViewportSize({ width: 1180, height: 760 });
}

// Through the header's button, as a user would.
async function useTheme(page, theme) {
  if ((await page.getAttribute("html", "data-theme")) !== theme) await page.click("[aria-label='Switch between dark and light']");
}

const canvasSize = (page, selector) => page.$eval(selector, (c) => [c.width, c.height]);
const drawn = (page, cls) => page.evaluate((cls) => window.__texts[cls] ?? [], cls);
const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));

function near(actual, expected, tolerance = 3) {
  assert.ok(
    actual.length === expected.length && actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance),
    `${actual} is not ${expected}`,
  );
}

const CYAN = [34, 211, 238, 255];
const BORDER_DARK = [33, 35, 39, 255];

const NETWORKS = {
  routes: [
    { id: "eth0", label: "Wired", bound: true },
    { id: "wlan0", label: "Wi-Fi", bound: true },
  ],
};

describe("the detail panel of a running download", () => {
  it("shows where it stands, the file map, the live views and the networks", async () => {
    const { page, context, errors } = await session.open({
      seed: { ...NETWORKS, items: [running(0, { status: "queued", snapshot: null })] },
      init: instrument,
    });
    assert.equal(await page.textContent(".detail .head .lbl"), "01 · WAIT");
    await playDownload(page);

    assert.equal(await page.textContent(".detail .head .lbl"), "01 · RUN");
    assert.equal(await page.textContent(".detail h2"), "debian-12.8-amd64-DVD-1.iso");
    assert.equal(await page.getAttribute(".detail .url", "title"), "https://cdn.example.org/iso/debian-12.8-amd64-DVD-1.iso");
    const last = running(STEPS - 1);
    assert.deepEqual(
      await page.$$eval(".stat", (stats) => stats.map((s) => [...s.children].map((c) => c.textContent))),
      [
        ["Done", "39.4%", "1.5 GiB / 3.7 GiB"],
        ["Speed", "2.7 MiB/s", "14m 36s left"],
        ["Links", "8", "2 sources"],
      ],
    );
    assert.equal(last.snapshot.rate, 2.7328125 * MiB);

    // File map: 256 cells in 42 columns at 384 px; filled, missing, half.
    assert.equal(await page.getAttribute(".blockmap", "aria-label"), "File map, 39 percent complete");
    const [mapW] = await canvasSize(page, ".blockmap");
    const columns = Math.min(64, Math.max(16, Math.floor(mapW / 9)));
    const cell = (mapW - (columns - 1)) / columns;
    const at = (k) => [Math.floor((k % columns) * (cell + 1)) + 1, Math.floor(Math.floor(k / columns) * (cell + 1)) + 1];
    near(await pixel(page, ".blockmap", ...at(0)), CYAN);
    near(await pixel(page, ".blockmap", ...at(120)), BORDER_DARK);
    const [hx, hy] = at(150);
    const halfLeft = await pixel(page, ".blockmap", hx, hy);
    const halfRight = await pixel(page, ".blockmap", Math.floor(hx + cell - 2), hy);
    assert.ok(halfLeft[2] > 120 && halfLeft[0] < 40, `a half cell starts in the accent: ${halfLeft}`);
    near(halfRight, BORDER_DARK);

    // Threads view: two lines merging, data flowing through the merge point.
    assert.equal(await page.getAttribute(".threads", "aria-label"), "2 networks carrying 2.7 MiB/s together");
    const threadTexts = await drawn(page, "threads");
    for (const text of ["WIRED", "WI-FI", "1.7 MiB/s", "1.0 MiB/s", "COMBINED"]) assert.ok(threadTexts.includes(text), text);
    const [tw, th] = await canvasSize(page, ".threads");
    assert.equal(th, 84);
    near(await pixel(page, ".threads", tw - 34, th / 2), CYAN);

    // Chart: the largest total (2.73 MiB/s) × 1.08 scales to 3 MiB/s.
    assert.deepEqual((await drawn(page, "chart")).filter((t) => t !== "avg"), ["1.5 MiB/s", "3.0 MiB/s"]);
    const [cw, ch] = await canvasSize(page, ".chart");
    assert.equal(ch, 112);
    // The wired area lies lowest: its colour at half opacity at the right edge.
    near(await pixel(page, ".chart", cw - 2, ch - 4), [34, 211, 238, 128], 4);
    // Above the newest total, and over the left 30 s that hold no samples, nothing.
    near(await pixel(page, ".chart", cw - 2, 6), [0, 0, 0, 0], 0);
    near(await pixel(page, ".chart", 60, ch - 4), [0, 0, 0, 0], 0);

    assert.deepEqual(await texts(page, ".flow-read > *"), [
      "Total speed",
      "2.7 MiB/s",
      "avg 2.2 MiB/s",
      "peak 2.7 MiB/s",
      "limit: server, per link",
    ]);
    const legend = () => page.$$eval(".flow-legend li", (rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim()));
    assert.deepEqual(await legend(), ["Wired 4 links 1.7 MiB/s 63%", "Wi-Fi 4 links 1.0 MiB/s 37%"]);

    // Hover the sample 10 s before the newest.
    const box = await page.locator(".chart").boundingBox();
    await page.mouse.move(box.x + cw - (10 / 60) * cw, box.y + 50);
    await nextFrames(page);
    const ten = running(STEPS - 11).snapshot;
    assert.equal(await page.textContent(".flow-hover"), "10 s ago · 2.3 MiB/s");
    assert.equal(ten.rate, 2.3421875 * MiB);
    assert.deepEqual(await legend(), ["Wired 4 links 1.3 MiB/s 57%", "Wi-Fi 4 links 1.0 MiB/s 43%"]);
    await page.screenshot({ path: session.shot("detail-running-hover-dark.png") });
    await page.mouse.move(box.x - 40, box.y);
    await nextFrames(page);
    assert.equal(await page.textContent(".flow-hover"), "");

    assert.deepEqual(
      await page.$$eval(".nets tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))),
      [
        ["Wired", "1.7 MiB/s", "4", "40.0 MiB"],
        ["Wi-Fi", "1.0 MiB/s", "4", "31.0 MiB"],
      ],
    );
    assert.equal(await page.textContent(".verdict"), "Limit The server caps each connection; extra connections are adding speed.");
    assert.deepEqual(await texts(page, ".note"), [
      "These networks reach the internet through the same router, so adding them up cannot go faster than one of them.",
      "Mirror 2 answered slower and was given fewer ranges.",
    ]);
    // The server's words set apart in a <bdi>, with no marks for a screen reader to read.
    assert.equal(await page.textContent(".note bdi"), "Mirror 2 answered slower and was given fewer ranges");
    assert.deepEqual(await texts(page, ".actions button"), ["Pause", "Copy link", "Cancel and remove"]);

    await screenshots(page, "running", async () => {
      await page.evaluate(() => (window.__clock += 1000));
      await emitEvent(page, "kelp://item", running(STEPS));
    });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("marks a retrying network and updates in place for the same item", async () => {
    const { page, context } = await session.open({ seed: { items: [running(0)] }, init: instrument });
    await page.evaluate(() => (window.__panel = document.querySelector(".detail .stats")));
    const failing = running(1);
    failing.snapshot.routes[1] = route("wlan0", "Wi-Fi", 0, { health: "retrying", error: "connection reset", connections: 1 });
    failing.snapshot.phase = "waiting_for_network";
    failing.snapshot.resumable = false;
    failing.snapshot.shared_uplink = false;
    failing.snapshot.notes = [];
    await emitEvent(page, "kelp://item", failing);
    await nextFrames(page);
    assert.equal(await page.evaluate(() => window.__panel === document.querySelector(".detail .stats")), true);
    assert.equal(await page.textContent(".detail .head .lbl"), "01 · RUN · waiting for network");
    assert.deepEqual(
      await page.$$eval(".nets tbody tr", (rows) => rows.map((r) => [r.className, r.cells[0].textContent, r.cells[0].title])),
      [
        ["", "Wired", ""],
        ["bad", "Wi-Fi retrying: connection reset", "connection reset"],
      ],
    );
    assert.deepEqual(await texts(page, ".note"), [
      "This server cannot resume. If the download is interrupted it starts again from the beginning.",
    ]);
    assert.ok((await drawn(page, "threads")).includes("retrying"));
    assert.match(await page.textContent(".flow-legend li:nth-child(2)"), /Wi-Fi retrying/);
    // A single network: the merge point reads STREAM.
    const single = running(2);
    single.snapshot.routes.pop();
    await emitEvent(page, "kelp://item", single);
    await nextFrames(page);
    assert.ok((await drawn(page, "threads")).includes("STREAM"));
    assert.equal(await page.getAttribute(".threads", "aria-label"), "1 network carrying 1.7 MiB/s together");
    await context.close();
  });
});

describe("the throughput chart", () => {
  it("keeps its scale labels readable over a chart full of data", async () => {
    const { page, context } = await session.open({ seed: { ...NETWORKS, items: [running(0)] }, init: instrument });
    // A steady 1.6 MiB/s for longer than the chart's minute fills it above its
    // middle line (1 MiB/s of a 2 MiB/s scale) from edge to edge.
    for (let k = 0; k < 65; k++) {
      await page.evaluate(() => (window.__clock += 1000));
      await emitEvent(page, "kelp://item", running(0));
    }
    await nextFrames(page);
    for (const theme of ["dark", "light"]) {
      await useTheme(page, theme);
      await nextFrames(page);
      assert.deepEqual((await drawn(page, "chart")).filter((t) => t !== "avg"), ["1.0 MiB/s", "2.0 MiB/s"]);
      // Where the middle label stands, only its text and the ground behind it:
      // no route colour over it or under it.
      const coloured = await page.$eval(".chart", (canvas) => {
        const ctx = canvas.getContext("2d");
        const ratio = canvas.width / canvas.getBoundingClientRect().width;
        const gy = Math.round(111 - 0.5 * 98) + 0.5;
        const width = Math.ceil(ctx.measureText("1.0 MiB/s").width) + 2;
        const data = ctx.getImageData(3 * ratio, (gy - 11) * ratio, width * ratio, 9 * ratio).data;
        let count = 0;
        for (let i = 0; i < data.length; i += 4) {
          const [r, g, b] = data.slice(i, i + 3);
          if (Math.max(r, g, b) - Math.min(r, g, b) > 60) count++;
        }
        return count;
      });
      assert.equal(coloured, 0, theme);
      await page.screenshot({ path: session.shot(`detail-full-chart-${theme}.png`) });
    }
    await context.close();
  });
});

describe("the file map", () => {
  it("draws empty cells on a light ground in the light theme, the filled ones well apart", async () => {
    const { page, context } = await session.open({ seed: { ...NETWORKS, items: [running(0)] }, theme: "light" });
    await nextFrames(page);
    const lum = ([r, g, b]) => {
      const c = [r, g, b].map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    // MAP holds cell 0 done and cell 120 missing.
    const [mapW] = await canvasSize(page, ".blockmap");
    const columns = Math.min(64, Math.max(16, Math.floor(mapW / 9)));
    const cell = (mapW - (columns - 1)) / columns;
    const at = (k) => [Math.floor((k % columns) * (cell + 1)) + 1, Math.floor(Math.floor(k / columns) * (cell + 1)) + 1];
    const empty = lum(await pixel(page, ".blockmap", ...at(120)));
    const full = lum(await pixel(page, ".blockmap", ...at(0)));
    assert.ok(empty > 0.5, `an empty cell's luminance is ${empty}`);
    assert.ok((empty + 0.05) / (full + 0.05) >= 3, `empty ${empty}, full ${full}`);
    await page.screenshot({ path: session.shot("detail-map-light.png") });
    await context.close();
  });
});

describe("the legend", () => {
  it("shares what the routes carry together, not the job's own smoothed rate", async () => {
    const { page, context } = await session.open({ seed: { items: [running(0)] } });
    const lagging = running(1);
    lagging.snapshot.rate = 0.5 * MiB;
    lagging.snapshot.routes = [route("eth0", "Wired", 3 * MiB), route("wlan0", "Wi-Fi", 1 * MiB)];
    await emitEvent(page, "kelp://item", lagging);
    await nextFrames(page);
    assert.deepEqual(await texts(page, ".flow-legend .share"), ["75%", "25%"]);
    await context.close();
  });
});

describe("the detail panel in the smallest window", () => {
  // A ten-character speed and a Done line too long for its column.
  const fast = () => {
    const item = running(0, { size: 64 * MiB, done: 2.8 * MiB });
    item.snapshot = { ...item.snapshot, rate: 42 * MiB, notes: [] };
    return item;
  };

  it("shows every stat value whole at 20 px and the Done line's sizes whole", async () => {
    for (const [width, height] of [
      [1180, 760],
      [860, 560],
    ]) {
      const { page, context } = await session.open({ seed: { items: [fast()] }, width, height });
      await nextFrames(page);
      const values = await page.$$eval(".stat .val", (vals) =>
        vals.map((v) => [v.textContent, getComputedStyle(v).fontSize, v.scrollWidth <= v.clientWidth]),
      );
      assert.deepEqual(values, [
        ["4.4%", "20px", true],
        ["42.0 MiB/s", "20px", true],
        ["8", "20px", true],
      ]);
      const done = await page.$eval(".stat .sub", (s) => [s.textContent, s.title, s.scrollWidth <= s.clientWidth]);
      // Too narrow for both sizes, the line drops the size whole.
      if (done[0] !== "2.8 MiB / 64.0 MiB") {
        assert.equal(done[0], "2.8 MiB");
        assert.equal(done[1], "2.8 MiB / 64.0 MiB");
      }
      assert.equal(done[2], true, done[0]);
      await page.screenshot({ path: session.shot(`detail-stats-${width}.png`) });
      await context.close();
    }
  });

  // In the smallest window the upper line runs, on its way down, through the
  // place the caption has in a wide view.
  it("keeps the threads view's caption clear of the lines", async () => {
    const { page, context } = await session.open({
      seed: { items: [fast()] },
      width: 860,
      height: 560,
      init: `localStorage.setItem("kelp.motion", "reduced")`,
    });
    await nextFrames(page);
    const band = await page.$eval(".threads", (canvas) => {
      const { width, height } = canvas;
      const data = canvas.getContext("2d").getImageData(0, 0, width, height).data;
      const lineStart = Math.min(132, 0.44 * width) + 10;
      const middle = height / 2 - 14;
      let route = -1;
      let caption = width;
      for (let y = Math.floor(middle - 5); y <= Math.ceil(middle + 5); y++) {
        for (let x = Math.ceil(lineStart); x < width; x++) {
          const [r, g, b, a] = data.slice(4 * (y * width + x), 4 * (y * width + x) + 4);
          if (a < 40) continue;
          // Route colours are saturated; the caption is the grey of labels.
          if (Math.max(r, g, b) - Math.min(r, g, b) > 60) route = Math.max(route, x);
          else caption = Math.min(caption, x);
        }
      }
      return { route, caption, width };
    });
    assert.ok(band.caption < band.width && band.route > 0, JSON.stringify(band));
    assert.ok(band.route < band.caption, `a line reaches x ${band.route}, the caption starts at ${band.caption}`);
    await context.close();
  });

  it("brings the chart's time axis into view with the chart, above the two-row footer", async () => {
    const { page, context } = await session.open({ seed: { items: [fast()] }, width: 860, height: 560 });
    await nextFrames(page);
    // Scrolled down just until the chart's frame clears the footer, as a
    // wheel leaves it.
    const seen = await page.$eval(".detail", (panel) => {
      const footer = panel.querySelector(".actions");
      const frame = panel.querySelector(".chart-frame");
      panel.scrollTop += frame.getBoundingClientRect().bottom - footer.getBoundingClientRect().top;
      const rows = new Set([...footer.children].map((b) => Math.round(b.getBoundingClientRect().top))).size;
      const axis = [...panel.querySelectorAll(".flow-axis span")].map((s) => s.getBoundingClientRect());
      return { rows, covered: axis.filter((r) => r.bottom > footer.getBoundingClientRect().top + 0.5).length };
    });
    assert.deepEqual(seen, { rows: 2, covered: 0 });
    await page.screenshot({ path: session.shot("detail-axis-860.png") });
    await context.close();
  });

  it("wraps a note or a route error that has no break instead of scrolling sideways", async () => {
    const item = fast();
    item.snapshot.notes = ["x".repeat(300)];
    item.snapshot.routes[1] = route("wlan0", "Wi-Fi", 0, { health: "retrying", error: "e".repeat(300) });
    const { page, context } = await session.open({ seed: { items: [item] }, width: 860, height: 560 });
    await nextFrames(page);
    assert.equal(await page.$eval(".detail", (d) => d.scrollWidth - d.clientWidth), 0);
    await context.close();
  });
});

describe("the threads view's dashes", () => {
  const frames = async (page) => {
    const first = await page.$eval(".threads", (c) => c.toDataURL());
    await page.waitForTimeout(250);
    return [first, await page.$eval(".threads", (c) => c.toDataURL())];
  };

  it("move while data flows and stand still when it stops or motion is reduced", async () => {
    for (const motion of ["", "reduced"]) {
      const { page, context } = await session.open({
        seed: { items: [running(0)] },
        init: `localStorage.setItem("kelp.motion", ${JSON.stringify(motion)})`,
      });
      await emitEvent(page, "kelp://item", running(1));
      await nextFrames(page);
      const [a, b] = await frames(page);
      assert.equal(a !== b, motion === "", `motion "${motion}"`);
      await context.close();
    }
    const { page, context } = await session.open({ seed: { items: [running(0)] } });
    await emitEvent(page, "kelp://item", { ...running(1), status: "paused", snapshot: null });
    await nextFrames(page);
    const [a, b] = await frames(page);
    assert.equal(a, b);
    await context.close();
  });
});

describe("the detail panel of other downloads", () => {
  const failed = {
    ...running(0),
    id: 8,
    status: "failed",
    error: "server answered 403 Forbidden",
    snapshot: null,
    urls: ["https://files.example.com/private/report.pdf"],
    file_name: "report.pdf",
    size: null,
    done: 3 * MiB,
  };
  const finished = {
    ...running(0),
    id: 9,
    status: "completed",
    snapshot: null,
    urls: ["https://cdn.example.org/a.bin", "https://b.example.org/a.bin", "https://c.example.org/a.bin"],
    file_name: "a.bin",
    size: null,
    done: 12 * MiB,
    path: "/home/user/Downloads/a.bin",
  };

  it("offers Try again for a failed one and Show in folder for a finished one", async () => {
    const { page, context, errors } = await session.open({ seed: { items: [failed, finished] } });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    assert.equal(await page.textContent(".detail .err"), "server answered 403 Forbidden");
    assert.equal(await page.getAttribute(".detail .err", "role"), "alert");
    // The reason stands in the header too, in view without scrolling.
    assert.equal(await page.textContent(".detail .head .reason"), "server answered 403 Forbidden");
    assert.ok(
      await page.$eval(".detail .head .reason", (reason) => {
        const box = reason.getBoundingClientRect();
        const panel = reason.closest(".detail").getBoundingClientRect();
        const footer = document.querySelector(".detail .actions").getBoundingClientRect();
        return box.height > 0 && box.top >= panel.top && box.bottom <= footer.top;
      }),
    );
    assert.deepEqual(
      await page.$$eval(".stat", (stats) => stats.map((s) => [...s.children].map((c) => c.textContent))),
      [
        ["Done", "—", "3.0 MiB / —"],
        ["Speed", "—", "— left"],
        ["Links", "0", "1 source"],
      ],
    );
    assert.equal(await page.$(".nets"), null);
    assert.deepEqual(await texts(page, ".actions button"), ["Try again", "Copy link", "Cancel and remove"]);
    // 256 empty cells without a map.
    near(await pixel(page, ".blockmap", 1, 1), BORDER_DARK);
    await screenshots(page, "failed");
    await page.click(".actions button.primary");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "resume"));
    assert.deepEqual((await callsOf(page, "resume")).map((c) => c.args), [{ id: 8 }]);

    await page.click('.row[data-id="9"]');
    assert.equal(await page.textContent(".detail .head .lbl"), "02 · DONE");
    assert.equal(await page.$(".detail .err"), null);
    assert.deepEqual(
      await page.$$eval(".stat .val", (vals) => vals.map((v) => v.textContent)),
      ["100.0%", "—", "0"],
    );
    assert.equal(await page.textContent(".stat:nth-child(3) .sub"), "3 sources");
    assert.equal(await page.getAttribute(".blockmap", "aria-label"), "File map, 100 percent complete");
    await nextFrames(page);
    const [mapW, mapH] = await canvasSize(page, ".blockmap");
    near(await pixel(page, ".blockmap", 1, 1), CYAN);
    near(await pixel(page, ".blockmap", mapW - 2, mapH - 2), [0, 0, 0, 0], 0);
    assert.deepEqual(await texts(page, ".actions button"), ["Show in folder", "Copy link", "Remove from list"]);
    await page.click(".actions button.primary");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "reveal"));
    assert.deepEqual((await callsOf(page, "reveal")).map((c) => c.args), [{ id: 9 }]);

    await page.click(".actions button:nth-child(2)");
    await page.waitForFunction(() => document.querySelector("#cmd-out")?.textContent === "Link copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://cdn.example.org/a.bin");
    await screenshots(page, "finished");

    // The file went away: the command's text, marked bad.
    await page.evaluate(() => (window.__fake.items.find((i) => i.id === 9).status = "paused"));
    await page.click(".actions button.primary");
    await page.waitForSelector("#cmd-out.bad");
    assert.equal(await page.textContent("#cmd-out"), "the file is not there any more");

    // Remove: once the event comes, nothing is selected in its place.
    await page.click(".actions button.danger");
    await page.waitForSelector(".detail > p.pad");
    assert.deepEqual((await callsOf(page, "remove")).map((c) => c.args), [{ id: 9, deleteFile: false }]);
    assert.equal(await page.textContent(".detail"), "Select a download to see how it is doing.");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("opens another item at its top, wherever the last one was scrolled", async () => {
    const { page, context } = await session.open({ seed: { items: [running(0), failed] }, width: 860, height: 560 });
    await page.$eval(".detail", (panel) => {
      const chart = panel.querySelector(".chart").getBoundingClientRect().top;
      panel.scrollTop = chart - panel.getBoundingClientRect().top;
    });
    assert.ok((await page.$eval(".detail", (panel) => panel.scrollTop)) > 200);
    await page.click('.row[data-id="8"]');
    assert.equal(await page.textContent(".detail .head .lbl"), "02 · FAIL");
    assert.equal(await page.$eval(".detail", (panel) => panel.scrollTop), 0);
    await context.close();
  });
});

describe("a press acts only on the download the person chose", () => {
  const big = { ...running(0), id: 1, file_name: "big.iso", size: 1024 * MiB, done: 25.6 * MiB };
  const other = { ...running(0), id: 5, file_name: "other.iso", size: 1024 * MiB, done: 0 };
  const finished = (id) => ({ ...running(0), id, status: "completed", snapshot: null, file_name: `done-${id}.bin`, size: MiB, done: MiB });
  const QUESTION = "Delete 25.6 MiB of progress of big.iso?";
  // The commands that act on a download, in order, with their ids.
  const acted = async (page) =>
    (await page.evaluate(() => window.__fake.calls))
      .filter((c) => ["pause", "resume", "remove"].includes(c.cmd))
      .map((c) => `${c.cmd} ${c.args.id}`);
  const emptyPanel = (page) => page.waitForSelector(".detail > p.pad");
  const question = (page) => page.waitForSelector(".actions .question", { timeout: 30000 });
  const boxOf = (page, selector) => page.locator(selector).boundingBox();
  const centre = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 });
  const focusedIs = (page, what) =>
    page.waitForFunction(
      (what) => (what === "list" ? document.activeElement?.matches(".rows") : document.activeElement?.id === what),
      what,
    );

  it("by the pointer: after a removal a click where it was, moved or not, at any pace, finds nothing; a chosen one acts at once", async () => {
    const { page, context, errors } = await session.open({ seed: { items: [big, finished(2), finished(3)] } });
    await page.click('.row[data-id="2"]');
    const at = centre(await boxOf(page, ".actions button.danger"));
    // Clicks one after the other with the time stamps given: the machine's
    // speed cannot move them apart, nor together.
    const cdp = await context.newCDPSession(page);
    const click = async (x, y, timestamp, clickCount = 1) => {
      for (const type of ["mousePressed", "mouseReleased"]) {
        await cdp.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount, timestamp });
      }
    };
    const now = () => page.evaluate(() => (performance.timeOrigin + performance.now()) / 1000);
    const first = await now();
    await click(at.x, at.y, first);
    await emptyPanel(page);
    await focusedIs(page, "list");
    assert.equal(await page.$(".row.sel"), null);
    await click(at.x, at.y, first + 0.12, 2);
    for (const [gap, dx] of [
      [0.3, 1],
      [0.7, 0],
      [2, -1],
    ]) {
      await page.mouse.move(at.x + dx, at.y);
      await click(at.x + dx, at.y, first + gap);
    }
    await nextFrames(page);
    assert.deepEqual(await acted(page), ["remove 2"]);
    await page.screenshot({ path: session.shot("detail-after-removal.png") });

    // A row chosen by a click: its button acts at once, and only on it.
    await page.click('.row[data-id="3"]');
    await click(at.x, at.y, await now());
    await emptyPanel(page);
    assert.deepEqual(await acted(page), ["remove 2", "remove 3"]);

    // Bytes at stake: the question, above the buttons, never under the
    // pointer; more presses of the button keep it; a press on it takes it.
    await page.click('.row[data-id="1"]');
    await page.click(".actions button.danger");
    await question(page);
    assert.equal(await page.textContent(".actions .question"), QUESTION);
    assert.equal(await page.textContent("#cmd-out"), QUESTION);
    const asked = await boxOf(page, ".actions .question");
    const danger = await boxOf(page, ".actions button.danger");
    assert.ok(asked.y + asked.height <= danger.y, `${JSON.stringify(asked)} above ${JSON.stringify(danger)}`);
    await page.screenshot({ path: session.shot("detail-remove-asks.png") });
    await page.click(".actions button.danger");
    await page.click(".actions button.danger");
    await nextFrames(page);
    assert.deepEqual(await acted(page), ["remove 2", "remove 3"]);
    await page.click(".actions .question");
    await emptyPanel(page);
    assert.deepEqual(await acted(page), ["remove 2", "remove 3", "remove 1"]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("by a key: after a removal the list has the focus and nothing selected, and its keys act on nothing until a row is chosen", async () => {
    const items = [big, finished(2), finished(3), finished(4), finished(6)];
    const { page, context } = await session.open({ seed: { items } });
    for (const [key, row] of [
      ["Enter", 2],
      [" ", 3],
    ]) {
      await page.click(`.row[data-id="${row}"]`);
      await page.focus(".actions button.danger");
      await page.keyboard.press(key);
      await emptyPanel(page);
      await focusedIs(page, "list");
      await page.keyboard.press(key);
      await page.keyboard.press(key);
    }
    // Delete in the list, again and again.
    await page.click('.row[data-id="4"]');
    await page.keyboard.press("Delete");
    await emptyPanel(page);
    await focusedIs(page, "list");
    for (const key of ["Delete", "Delete", "Enter", " "]) await page.keyboard.press(key);
    await nextFrames(page);
    assert.deepEqual(await acted(page), ["remove 2", "remove 3", "remove 4"]);
    // The list is the tab stop while nothing is selected.
    assert.deepEqual(await page.$$eval(".row", (rows) => rows.map((r) => r.tabIndex)), [-1, -1]);
    assert.equal(await page.$eval(".rows", (list) => list.tabIndex), 0);

    // An arrow chooses the row that followed the one removed; Delete then
    // acts on it at once. Up from the gap chooses the row before it.
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "6");
    await page.keyboard.press("Delete");
    await emptyPanel(page);
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "1");
    // Bytes at stake: the focus goes to the question, where Delete takes
    // nothing and Enter takes it.
    await page.keyboard.press("Delete");
    await page.waitForFunction((text) => document.activeElement?.getAttribute("aria-label") === text, QUESTION);
    await page.keyboard.press("Delete");
    await nextFrames(page);
    assert.deepEqual(await acted(page), ["remove 2", "remove 3", "remove 4", "remove 6"]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "remove").length === 5);
    // The list is empty: the focus goes to the command bar, as at the start.
    await focusedIs(page, "cmd-input");
    await page.keyboard.type("help");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("#cmd-out")?.textContent.startsWith("Paste a link"));
    await context.close();
  });

  it("every press on a button that is shown acts at once", async () => {
    const { page, context } = await session.open({ seed: { items: [big, other] } });
    const cdp = await context.newCDPSession(page);
    const clickAt = async ({ x, y }) => {
      for (const type of ["mousePressed", "mouseReleased"]) {
        await cdp.send("Input.dispatchMouseEvent", { type, x, y, button: "left", clickCount: 1 });
      }
    };
    // Pause right after the row's click.
    await page.click('.row[data-id="1"]');
    const pause = centre(await boxOf(page, ".actions button.primary"));
    await clickAt(pause);
    // With the pointer resting on Pause, another row chosen by a key: the
    // next click there pauses that one.
    await page.focus('.row[data-id="1"]');
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.textContent(".detail h2"), "other.iso");
    await clickAt(pause);
    await nextFrames(page);
    assert.deepEqual(await acted(page), ["pause 1", "pause 5"]);
    await context.close();
  });

  it("puts the focus back on the row when the question it held goes", async () => {
    const { page, context } = await session.open({ seed: { items: [big, finished(2)] } });
    await page.click('.row[data-id="1"]');
    await page.keyboard.press("Delete");
    await page.waitForFunction((text) => document.activeElement?.getAttribute("aria-label") === text, QUESTION);
    await page.waitForSelector(".actions .question", { state: "detached", timeout: 30000 });
    await page.waitForFunction(() => document.activeElement?.dataset?.id === "1");
    assert.deepEqual(await acted(page), []);
    await context.close();
  });
});
