// The setup drawer in Chromium, against the scripted program of
// fake_backend.js. env: KELP_PAGE_SERVER (see harness.mjs); KELP_SCREENSHOTS.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSession, callsOf } from "./harness.mjs";

const session = browserSession();

const MiB = 1048576;
const TOKEN = "3f9a0c7d5e2b41a8c6f0e9d3b7a15c2e8f4d6b0a9c3e7f15";

const SEED = {
  settings: {
    download_dir: "/home/user/Downloads",
    max_concurrent: 3,
    connections_per_network: 32,
    speed_limit: 2 * MiB,
    network_limits: { eth0: 4 * MiB, wlan0: MiB },
    networks: { mode: "auto" },
  },
  routes: [
    { id: "eth0", label: "Wired", bound: true },
    { id: "wlan0", label: "Wi-Fi", bound: true },
  ],
  interfaces: [
    { name: "eth0", label: "Wired", description: "", medium: "ethernet", up: true, has_gateway: true, link_bps: 1e9, addrs: ["192.168.1.20"] },
    { name: "wlan0", label: "Wi-Fi", description: "", medium: "wifi", up: true, has_gateway: true, link_bps: 866.7e6, addrs: ["192.168.1.31"] },
    { name: "usb0", label: "Phone", description: "", medium: "ethernet", up: false, has_gateway: true, link_bps: 0, addrs: [] },
    { name: "virbr0", label: "Lab bridge", description: "", medium: "other", up: true, has_gateway: false, link_bps: 0, addrs: ["10.0.3.1"] },
  ],
  bridge: { port: 47610, token: TOKEN, autostart: false },
};

async function openDrawer(options = {}) {
  const opened = await session.open({ seed: SEED, ...options });
  await opened.page.click("text=⚙ Setup");
  await opened.page.waitForSelector(".drawer .token");
  return opened;
}

const lastSent = async (page) => (await callsOf(page, "set_settings")).at(-1)?.args.settings;
const sentCount = async (page) => (await callsOf(page, "set_settings")).length;

// Types into a field and commits it as a user does, with Enter.
async function commit(page, selector, text) {
  const before = await sentCount(page);
  await page.fill(selector, text);
  await page.press(selector, "Enter");
  return before;
}

async function commitAndWait(page, selector, text) {
  const before = await commit(page, selector, text);
  await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "set_settings").length > n, before);
  return lastSent(page);
}

const FIELDS = { "At the same time": "max_concurrent", "Most links per network": "connections_per_network", "Speed limit": "speed_limit" };
const field = (caption) => `.drawer input[name=${FIELDS[caption]}]`;
const limitOf = (label) => `.drawer input[aria-label="Speed limit for ${label}"]`;

describe("the setup drawer", () => {
  it("opens on the close button, reloads the networks and the bridge, and looks right", async () => {
    for (const theme of ["dark", "light"]) {
      const { page, context, errors } = await session.open({ seed: SEED, theme });
      const before = { bridge: (await callsOf(page, "bridge")).length, interfaces: (await callsOf(page, "interfaces")).length };
      await page.click("text=⚙ Setup");
      await page.waitForSelector(".drawer .token");
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Close setup");
      assert.equal((await callsOf(page, "bridge")).length, before.bridge + 1);
      assert.ok((await callsOf(page, "interfaces")).length > before.interfaces);
      assert.deepEqual(
        await page.$$eval(".drawer [role=dialog], .drawer", (n) => n.map((d) => [d.getAttribute("role"), d.getAttribute("aria-modal")])),
        [["dialog", "true"]],
      );
      assert.equal(await page.textContent(".drawer h2"), "Setup");
      assert.deepEqual(await page.$$eval(".drawer h3", (n) => n.map((h) => h.textContent)), ["Downloads", "Networks", "Browser", "Look"]);
      assert.equal(await page.inputValue(field("At the same time")), "3");
      assert.equal(await page.inputValue(field("Speed limit")), "2.0 MiB");
      assert.equal(await page.getAttribute(".drawer code[title]", "title"), "/home/user/Downloads");
      // Up with an address only; the tag says whether it has a way out.
      assert.deepEqual(
        await page.$$eval(".adapter", (rows) => rows.map((r) => r.innerText.replace(/\s+/g, " ").trim())),
        ["[UP ] Wired ethernet · 1000 Mbit", "[UP ] Wi-Fi wifi · 867 Mbit", "[LAN] Lab bridge other · no way out"],
      );
      assert.deepEqual(
        await page.$$eval(".adapter .lim", (inputs) => inputs.map((i) => i.value)),
        ["4.0 MiB", "1.0 MiB", ""],
      );
      assert.equal(
        await page.textContent(".drawer-sec:nth-of-type(3) .note"),
        "Listening on 127.0.0.1:47610, reachable from this computer only. Paste this code into the extension to pair it:",
      );
      await page.screenshot({ path: session.shot(`drawer-${theme}-1180.png`) });
      await page.setViewportSize({ width: 860, height: 560 });
      await page.screenshot({ path: session.shot(`drawer-${theme}-860.png`) });
      await page.$eval(".drawer", (d) => (d.scrollTop = d.scrollHeight));
      await page.screenshot({ path: session.shot(`drawer-${theme}-860-end.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it("clamps and rounds the counts, reads speeds, and shows what comes back", async () => {
    const { page, context } = await openDrawer();
    for (const [caption, text, key, sent] of [
      ["At the same time", "99", "max_concurrent", 16],
      ["At the same time", "2.6", "max_concurrent", 3],
      ["Most links per network", "99", "connections_per_network", 64],
      ["Speed limit", "10M", "speed_limit", 10485760],
      ["Speed limit", "", "speed_limit", 0],
    ]) {
      const settings = await commitAndWait(page, field(caption), text);
      assert.equal(settings[key], sent, `${caption} ${JSON.stringify(text)}`);
      // The whole settings go out, the rest as stored.
      assert.equal(settings.download_dir, "/home/user/Downloads");
    }
    // The stored value comes back by event and stands in the field.
    await commitAndWait(page, field("Speed limit"), "2.5m");
    await page.waitForFunction((sel) => document.querySelector(sel).value === "2.5 MiB", field("Speed limit"));

    const before = await commit(page, field("Speed limit"), "fast");
    await page.waitForSelector("#cmd-out.bad");
    assert.equal(await page.textContent("#cmd-out"), "Speed limit: use a value like 500k or 2m.");
    assert.equal(await sentCount(page), before);
    // And inside the drawer, in view above its fields, not only behind the backdrop.
    await page.waitForSelector(".drawer .drawer-out.bad");
    assert.equal(await page.textContent(".drawer .drawer-out"), "Speed limit: use a value like 500k or 2m.");
    assert.ok(
      await page.$eval(".drawer .drawer-out", (line) => {
        const box = line.getBoundingClientRect();
        const drawer = line.closest(".drawer").getBoundingClientRect();
        return box.height > 0 && box.left >= drawer.left && box.top >= drawer.top && box.bottom <= innerHeight;
      }),
    );
    assert.equal(await page.inputValue(field("Speed limit")), "fast");
    // The field is marked, for the eye and for assistive technology, until
    // a value is taken.
    const marked = (caption) =>
      page.$eval(field(caption), (input) => [input.getAttribute("aria-invalid"), getComputedStyle(input).borderTopColor]);
    const [invalid, border] = await marked("Speed limit");
    assert.equal(invalid, "true");
    assert.equal(border, await page.evaluate(() => getComputedStyle(document.querySelector("#cmd-out")).color));

    // No count of downloads at all is refused the same way, not sent as 1.
    for (const text of ["0", ""]) {
      const count = await commit(page, field("At the same time"), text);
      await page.waitForFunction(
        (sel) => document.querySelector(sel).getAttribute("aria-invalid") === "true",
        field("At the same time"),
      );
      assert.equal(await page.textContent(".drawer .drawer-out"), "At the same time: use a whole number from 1 to 16.");
      assert.equal(await sentCount(page), count);
    }
    await page.screenshot({ path: session.shot("drawer-refused.png") });
    await commitAndWait(page, field("At the same time"), "4");
    assert.deepEqual((await marked("At the same time"))[0], null);
    await commitAndWait(page, field("Speed limit"), "1m");
    assert.deepEqual((await marked("Speed limit"))[0], null);

    // A settings event while the user types elsewhere leaves the typing alone.
    await page.fill(field("At the same time"), "12");
    await commitAndWait(page, field("Most links per network"), "8");
    assert.equal(await page.inputValue(field("At the same time")), "12");
    assert.equal(await page.inputValue(field("Most links per network")), "8");
    await context.close();
  });

  it("sets and clears per-network limits and chooses networks", async () => {
    const { page, context } = await openDrawer();
    let settings = await commitAndWait(page, limitOf("Lab bridge"), "500k");
    assert.deepEqual(settings.network_limits, { eth0: 4 * MiB, wlan0: MiB, virbr0: 512000 });
    settings = await commitAndWait(page, limitOf("Wired"), "");
    assert.deepEqual(settings.network_limits, { wlan0: MiB, virbr0: 512000 });
    const before = await commit(page, limitOf("Wi-Fi"), "2 mbps");
    await page.waitForSelector("#cmd-out.bad");
    assert.equal(await page.textContent("#cmd-out"), "Network limit: use a value like 500k or 2m.");
    assert.equal(await sentCount(page), before);

    const radios = () => page.$$eval('[aria-label="Which networks to use"] [role=radio]', (b) => b.map((r) => r.getAttribute("aria-checked")));
    assert.deepEqual(await radios(), ["true", "false", "false"]);
    const choose = async (text) => {
      const n = await sentCount(page);
      await page.click(`[aria-label="Which networks to use"] >> text=${text}`);
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "set_settings").length > n, n);
      return (await lastSent(page)).networks;
    };
    assert.deepEqual(await choose("Choose"), { mode: "only", names: [] });
    await page.waitForSelector(".adapter .switch");
    assert.deepEqual(await radios(), ["false", "false", "true"]);
    assert.equal(
      await page.textContent(".drawer-sec:nth-of-type(2) .note"),
      "Uses exactly the networks you tick. A ticked adapter is used directly, even while a VPN is on.",
    );
    assert.deepEqual(await page.$$eval(".adapter .switch", (s) => s.map((x) => x.textContent)), ["[OFF]", "[OFF]", "[OFF]"]);
    await page.screenshot({ path: session.shot("drawer-choose-dark.png") });

    const tick = async (label) => {
      const n = await sentCount(page);
      await page.click(`.adapter .switch[aria-label="${label}"]`);
      await page.waitForFunction((n) => window.__fake.calls.filter((c) => c.cmd === "set_settings").length > n, n);
      return (await lastSent(page)).networks;
    };
    assert.deepEqual(await tick("Wi-Fi"), { mode: "only", names: ["wlan0"] });
    assert.deepEqual(await tick("Wired"), { mode: "only", names: ["wlan0", "eth0"] });
    assert.deepEqual(await tick("Wi-Fi"), { mode: "only", names: ["eth0"] });
    await page.waitForFunction(() => document.querySelector('.adapter .switch[aria-label="Wired"]').textContent === "[ON ]");
    assert.equal(await page.getAttribute('.adapter .switch[aria-label="Wired"]', "aria-checked"), "true");
    assert.deepEqual(await choose("System route"), { mode: "system" });
    assert.deepEqual(await choose("Choose"), { mode: "only", names: [] });
    await context.close();
  });

  it("picks a folder through the shell's dialog; a cancel changes nothing", async () => {
    const { page, context } = await openDrawer();
    await page.click(".drawer >> text=Change");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "plugin:dialog|open"));
    assert.deepEqual((await callsOf(page, "plugin:dialog|open"))[0].args, {
      options: { directory: true, defaultPath: "/home/user/Downloads" },
    });
    await page.waitForTimeout(100);
    assert.equal(await sentCount(page), 0);
    await page.evaluate(() => (window.__fake.folderPick = "/srv/films"));
    await page.click(".drawer >> text=Change");
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "set_settings"));
    assert.equal((await lastSent(page)).download_dir, "/srv/films");
    await page.waitForFunction(() => document.querySelector(".drawer code[title]").textContent === "/srv/films");
    await context.close();
  });

  it("cuts a long folder in its middle, keeps it whole in the title and copies all of it", async () => {
    const folder = "/home/someone/Downloads/projects/2026/images-for-the-lab/release-candidates/final";
    const { page, context } = await openDrawer({
      seed: { ...SEED, settings: { ...SEED.settings, download_dir: folder } },
      width: 860,
      height: 560,
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    const code = ".drawer code[title]";
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes("…"), code);
    const shown = await page.textContent(code);
    const [head, tail] = shown.split("…");
    assert.ok(folder.startsWith(head) && folder.endsWith(tail) && tail.endsWith("/final"), shown);
    assert.ok(head.length >= 8 && tail.length >= 8, shown);
    assert.equal(await page.$eval(code, (c) => c.scrollWidth <= c.clientWidth), true);
    assert.equal(await page.getAttribute(code, "title"), folder);
    await page.$eval(code, (c) => {
      getSelection().selectAllChildren(c);
      document.execCommand("copy");
    });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), folder);
    await page.screenshot({ path: session.shot("drawer-long-folder-860.png") });
    await context.close();
  });

  it("copies the pairing code and switches browser links to start at once", async () => {
    const { page, context } = await openDrawer();
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.click(".drawer >> text=Copy");
    await page.waitForFunction(() => document.querySelector("#cmd-out")?.textContent === "Pairing code copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), TOKEN);
    const autostart = '.switch:has-text("Start links from the browser right away")';
    assert.equal(await page.textContent(`${autostart} .tag`), "[OFF]");
    const bridgeCalls = (await callsOf(page, "bridge")).length;
    await page.click(autostart);
    await page.waitForFunction(() => document.querySelector(".drawer .switch[aria-checked=true]"));
    assert.deepEqual((await callsOf(page, "set_bridge_autostart")).map((c) => c.args), [{ autostart: true }]);
    assert.equal((await callsOf(page, "bridge")).length, bridgeCalls + 1);
    assert.equal(await page.textContent(`${autostart} .tag`), "[ON ]");
    await context.close();
  });

  it("says when the browser link is off and still offers the code", async () => {
    const { page, context } = await openDrawer({ seed: { ...SEED, bridge: { port: null, token: TOKEN, autostart: true } } });
    assert.equal(await page.textContent(".drawer-sec:nth-of-type(3) .note"), "The browser link is off: its port is taken by another program.");
    assert.equal(await page.textContent(".drawer .token"), TOKEN);
    assert.ok(await page.isVisible(".drawer >> text=Copy"));
    await context.close();
  });

  it("takes a paste while open without adding a download behind it", async () => {
    const { page, context } = await openDrawer();
    const paste = () =>
      page.evaluate(() => {
        const data = new DataTransfer();
        data.setData("text/plain", "https://a.example/f.iso");
        document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
    await paste();
    await page.keyboard.press("Escape");
    await page.waitForSelector(".drawer", { state: "detached" });
    // Once it is closed, the same paste adds it: the first added nothing.
    await paste();
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === "add"));
    assert.equal((await page.evaluate(() => window.__fake.calls)).filter((c) => c.cmd === "add").length, 1);
    await context.close();
  });

  it("closes on Escape inside, the close button and the scrim, and on nothing else", async () => {
    const { page, context } = await openDrawer();
    const open = () => page.isVisible(".drawer");
    await page.click(".drawer h3 >> text=Networks");
    await page.mouse.click(1100, 300); // inside the drawer
    assert.equal(await open(), true);
    // Ctrl+L leaves the drawer for the command bar; Escape there does nothing.
    await page.focus(field("At the same time"));
    await page.keyboard.press("Control+l");
    assert.equal(await page.evaluate(() => document.activeElement.id), "cmd-input");
    await page.keyboard.press("Escape");
    assert.equal(await open(), true);
    await page.focus(field("Speed limit"));
    await page.keyboard.press("Escape");
    assert.equal(await open(), false);

    await page.click("text=⚙ Setup");
    await page.mouse.click(200, 400); // the dimmed page
    assert.equal(await open(), false);
    await page.click("text=⚙ Setup");
    await page.click("[aria-label='Close setup']");
    assert.equal(await open(), false);
    await context.close();
  });

  it("sets the checked accent apart from the others in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      // Without transitions the buttons show their colours at once.
      const { page, context } = await openDrawer({ theme, init: `localStorage.setItem("kelp.motion", "reduced")` });
      await page.click('[data-swatch="green"]');
      await page.mouse.move(0, 0);
      const png = await page.locator(".swatches").screenshot();
      // How far each button's left edge, 3 px deep, lies from the drawer's
      // ground in luminance: a checked swatch draws a stronger edge.
      const edges = await page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = document.createElement("canvas");
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        const ctx = canvas.getContext("2d");
        ctx.drawImage(bitmap, 0, 0);
        const lum = (rgb) => {
          const c = rgb.map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        };
        const ground = lum(getComputedStyle(document.querySelector(".drawer")).backgroundColor.match(/\d+/g).slice(0, 3).map(Number));
        const area = document.querySelector(".swatches").getBoundingClientRect();
        return [...document.querySelectorAll(".swatches button")].map((button) => {
          const box = button.getBoundingClientRect();
          const data = ctx.getImageData(Math.round(box.left - area.left), Math.round(box.top - area.top) + 6, 3, Math.round(box.height) - 12).data;
          let sum = 0;
          for (let i = 0; i < data.length; i += 4) sum += Math.abs(lum([data[i], data[i + 1], data[i + 2]]) - ground);
          return [button.dataset.swatch, Math.round((sum / (data.length / 4)) * 100) / 100];
        });
      }, png.toString("base64"));
      const checked = edges.find(([name]) => name === "green")[1];
      for (const [name, edge] of edges) {
        if (name !== "green") assert.ok(checked - edge >= 0.15, `${theme}: ${JSON.stringify(edges)}`);
      }
      await page.screenshot({ path: session.shot(`drawer-accent-${theme}.png`) });
      await context.close();
    }
  });

  it("keeps the focus inside while open, and gives it back to what opened it", async () => {
    const { page, context } = await openDrawer();
    const focusIn = (selector) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), selector);
    const focused = () => page.evaluate(() => document.activeElement.textContent || document.activeElement.id);
    // Empty parts of the drawer: beside its title, a section's padding.
    const head = await page.locator(".drawer-head").boundingBox();
    await page.mouse.click(head.x + head.width / 2, head.y + head.height / 2);
    assert.equal(await focusIn(".drawer"), true);
    const section = await page.locator(".drawer-sec").first().boundingBox();
    await page.mouse.click(section.x + 4, section.y + 4);
    assert.equal(await focusIn(".drawer"), true);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusIn(".drawer"), true);
    await page.keyboard.press("Escape");
    assert.equal(await focused(), "⚙ Setup");

    for (const close of [() => page.click("[aria-label='Close setup']"), () => page.mouse.click(200, 400)]) {
      await page.click("text=⚙ Setup");
      await page.waitForSelector(".drawer");
      await close();
      await page.waitForFunction(() => document.activeElement.textContent === "⚙ Setup");
    }
    // Opened by the command bar's "setup": back to the bar.
    await page.focus("#cmd-input");
    await page.keyboard.type("setup");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".drawer");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => document.activeElement.id === "cmd-input");
    await context.close();
  });

  it("keeps the theme, accent and motion choice over a reload", async () => {
    const { page, context } = await openDrawer();
    await page.click('[aria-label="Theme"] >> text=Light');
    await page.click('[data-swatch="pink"]');
    await page.click('.switch:has-text("Reduce motion")');
    assert.deepEqual(
      await page.evaluate(() => ["data-theme", "data-accent", "data-motion"].map((a) => document.documentElement.getAttribute(a))),
      ["light", "pink", "reduced"],
    );
    await page.reload();
    await page.waitForFunction(() => window.__fake?.calls.some((c) => c.cmd === "interfaces"));
    assert.deepEqual(
      await page.evaluate(() => ["data-theme", "data-accent", "data-motion"].map((a) => document.documentElement.getAttribute(a))),
      ["light", "pink", "reduced"],
    );
    await page.click("text=⚙ Setup");
    await page.waitForSelector(".drawer .token");
    assert.deepEqual(
      await page.$$eval('[aria-label="Theme"] [role=radio]', (b) => b.map((r) => [r.textContent, r.getAttribute("aria-checked")])),
      [
        ["Dark", "false"],
        ["Light", "true"],
      ],
    );
    assert.equal(await page.getAttribute('[data-swatch="pink"]', "aria-checked"), "true");
    assert.equal(await page.$$eval('.swatches [aria-checked="true"]', (b) => b.length), 1);
    assert.equal(await page.textContent('.switch:has-text("Reduce motion") .tag'), "[ON ]");
    await page.screenshot({ path: session.shot("drawer-light-pink.png") });
    await context.close();
  });
});
