// The page's frame, list and command bar in Chromium, with a scripted program
// behind the command channel (fake_backend.js).
// env: KELP_PAGE_SERVER (see harness.mjs); KELP_SCREENSHOTS, the folder for
// the screenshots (default: a temporary folder, printed).
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { browserSession, callsOf, emitEvent } from "./harness.mjs";

const session = browserSession();

const MiB = 1024 * 1024;

function item(id, status, extra = {}) {
  return {
    id,
    urls: [`https://mirror${id}.example.org/pub/file${id}.iso`],
    dir: "/home/user/Downloads",
    file_name: `file${id}.iso`,
    status,
    error: null,
    path: null,
    size: 100 * MiB,
    done: 0,
    added_at: 0,
    finished_at: null,
    snapshot: null,
    ...extra,
  };
}

function snapshot(rate, eta) {
  return {
    phase: "downloading",
    rate,
    eta_secs: eta,
    connections: 8,
    routes: [{ id: "eth0", label: "Wired", bytes: 0, rate, connections: 8, target: 8, health: "active", error: null }],
    map: [],
    verdict: "network",
    notes: [],
  };
}

const NETWORKS = {
  routes: [
    { id: "eth0", label: "Wired", bound: true },
    { id: "wlan0", label: "Wi-Fi", bound: true },
  ],
  interfaces: [{ name: "eth0" }, { name: "wlan0" }],
};

const MIXED = [
  item(1, "running", {
    done: 42.7 * MiB,
    snapshot: snapshot(12.4 * MiB, 185),
    urls: ["https://cdn.example.org/ubuntu-24.04-desktop-amd64.iso", "https://mirror.example.net/ubuntu.iso"],
    file_name: "ubuntu-24.04-desktop-amd64.iso",
    size: 5.7 * 1024 * MiB,
  }),
  item(2, "paused", { done: 310 * MiB, size: 820 * MiB, file_name: "dataset-part-03.tar.zst" }),
  item(3, "failed", { done: 2 * MiB, size: null, file_name: "", error: "server answered 404" }),
  item(4, "completed", { done: 64 * MiB, size: 64 * MiB, file_name: "firmware-v2.bin" }),
  item(5, "queued", { file_name: "notes.pdf", size: 1.2 * MiB }),
];

const calls = callsOf;
const rowIds = (page) => page.$$eval(".row", (rows) => rows.map((r) => Number(r.dataset.id)));
const selectedId = (page) => page.$eval(".row.sel", (r) => Number(r.dataset.id));

describe("the built document", () => {
  it("loads theme-init.js before the module script and the style sheet", async () => {
    const html = await (await fetch(`${session.server.url}/index.html`)).text();
    const at = (pattern) => html.search(pattern);
    const init = at(/<script src="\/theme-init\.js"><\/script>/);
    const module = at(/<script type="module" crossorigin src="\/assets\/[^"]+\.js">/);
    const sheet = at(/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/);
    assert.ok(init > 0 && init < module && module < sheet, html);
    assert.ok(at(/<meta charset="UTF-8"/i) < at(/name="viewport"/) && at(/name="viewport"/) < at(/name="color-scheme"/));
    assert.ok(at(/<title>Kelp<\/title>/) < init);
  });
});

describe("the page", () => {
  it("starts empty, then shows the empty state in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      const { page, context, errors } = await session.open({ theme });
      assert.equal(await page.textContent(".meters .total"), "↓ 0 B/s");
      assert.equal((await page.textContent(".counts")).trim(), "0 running · 0 waiting");
      assert.equal(await page.textContent(".status .bad"), "no network");
      assert.match(await page.textContent(".status"), /browser \[OFF\]v0\.1\.0$/);
      assert.equal(await page.textContent(".empty .lead"), "Nothing here yet.");
      assert.equal(await page.getAttribute("html", "data-theme"), theme);
      assert.equal(await page.textContent("[aria-label='Switch between dark and light']"), `[ ${theme.toUpperCase()} ]`);
      await page.screenshot({ path: session.shot(`empty-${theme}.png`) });
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it("shows running, paused, failed and finished rows in both themes", async () => {
    for (const theme of ["dark", "light"]) {
      const seed = {
        items: MIXED,
        ...NETWORKS,
        settings: { download_dir: "/d", speed_limit: 2 * MiB, network_limits: {}, networks: { mode: "auto" } },
        bridge: { port: 47610, token: "x", autostart: false },
      };
      const { page, context, errors } = await session.open({ seed, theme });
      assert.deepEqual(await rowIds(page), [1, 2, 3, 4, 5]);
      const cells = await page.$$eval(".row", (rows) =>
        rows.map((r) => [...r.children].map((c) => c.innerText.replace(/\s+/g, " ").trim())),
      );
      assert.deepEqual(cells[0], [
        "01",
        // Too long for the column: the host gives way, the sizes stay whole.
        "ubuntu-24.04-desktop-amd64.iso cdn.example.o… · 2 sources · 42.7 MiB / 5.7 GiB",
        "0.7%",
        "12.4 MiB/s 3m 05s",
        "[RUN]",
      ]);
      assert.deepEqual(cells[2], ["03", "mirror3.example.org mirror3.example.org · 2.0 MiB", "—", "error", "[FAIL]"]);
      assert.deepEqual(cells[3].slice(2), ["100%", "—", "[DONE]"]);
      assert.equal(await page.textContent(".meters .total"), "↓ 12.4 MiB/s");
      assert.equal((await page.textContent(".counts")).trim(), "1 running · 1 waiting");
      assert.match(await page.textContent(".status"), /Wired \[BOUND\]Wi-Fi \[BOUND\].*limit 2\.0 MiB\/sbrowser \[:47610\]v0\.1\.0/);
      assert.equal(await selectedId(page), 1);
      await page.click('.row[data-id="2"]');
      await page.screenshot({ path: session.shot(`list-${theme}.png`) });
      await page.setViewportSize({ width: 960, height: 600 });
      assert.deepEqual([await page.isVisible(".strap"), await page.isVisible(".hint")], [false, true]);
      await page.screenshot({ path: session.shot(`list-narrow-${theme}.png`) });
      await page.setViewportSize({ width: 900, height: 600 });
      assert.equal(await page.isVisible(".hint"), false);
      assert.deepEqual(errors, []);
      await context.close();
    }
  });

  it("keeps the small line's sizes whole, cutting the host and dropping the sources first", async () => {
    const long = "downloads.a-rather-long-mirror-name.example.org";
    const items = [
      item(1, "running", { urls: ["http://10.149.0.1:8080/a.bin"], done: 2 * MiB, size: 2 * MiB }),
      item(2, "paused", {
        urls: [`https://${long}/big.iso`, "https://b.example/big.iso", "https://c.example/big.iso"],
        done: 505 * MiB,
        size: 3 * 1024 * MiB,
      }),
    ];
    const { page, context } = await session.open({ seed: { items } });
    const full = [`10.149.0.1:8080 · 2.0 MiB / 2.0 MiB`, `${long} · 3 sources · 505 MiB / 3.0 GiB`];
    for (const [width, height] of [
      [1180, 760],
      [860, 560],
    ]) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction(() => document.querySelector('.row[data-id="2"] .sub').title !== "");
      const subs = await page.$$eval(".row .sub", (subs) =>
        subs.map((s) => ({ text: s.textContent, title: s.title, fits: s.scrollWidth <= s.clientWidth })),
      );
      subs.forEach((sub, k) => {
        const sizes = full[k].slice(full[k].lastIndexOf(" · ") + 3);
        assert.ok(sub.text.endsWith(` · ${sizes}`) || sub.text === sizes, `${width}: ${sub.text}`);
        assert.ok(sub.fits, `${width}: ${sub.text}`);
        if (sub.text !== full[k]) assert.equal(sub.title, full[k]);
      });
      await page.screenshot({ path: session.shot(`list-small-lines-${width}.png`) });
    }
    await context.close();
  });

  it("cuts a right-to-left name that does not fit at its logical end, as a left-to-right one", async () => {
    const arabic = "تقرير-المبيعات-السنوي-الكامل-للربع-الأخير-من-العام-٢٠٢٦.pdf";
    const latin = "annual-sales-report-for-the-last-quarter-of-the-year-2026.pdf";
    const items = [item(1, "paused", { file_name: arabic }), item(2, "paused", { file_name: latin })];
    const { page, context } = await session.open({ seed: { items }, width: 860, height: 560 });
    // Where a name's first and last characters are drawn, against its box.
    const ends = await page.$$eval(".row .fname", (names) =>
      names.map((name) => {
        const text = name.firstChild;
        const at = (i) => {
          const range = document.createRange();
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          return range.getBoundingClientRect();
        };
        const box = name.getBoundingClientRect();
        const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        return [name.scrollWidth > name.clientWidth, inside(at(0)), inside(at(text.length - 1))];
      }),
    );
    // Both too long: the first character shows, the last is cut off.
    assert.deepEqual(ends, [
      [true, true, false],
      [true, true, false],
    ]);
    await page.screenshot({ path: session.shot("list-rtl-name-860.png") });
    await context.close();
  });

  it("switches the theme from the header and keeps it; reduced motion stills every transition", async () => {
    const { page, context } = await session.open({ seed: { items: [item(1, "queued")] } });
    const look = () =>
      page.evaluate(() => [
        document.documentElement.dataset.theme,
        localStorage.getItem("kelp.theme"),
        getComputedStyle(document.body).backgroundColor,
      ]);
    await page.click("[aria-label='Switch between dark and light']");
    assert.deepEqual(await look(), ["light", "light", "rgb(255, 255, 255)"]);
    assert.equal(await page.textContent("[aria-label='Switch between dark and light']"), "[ LIGHT ]");
    await page.reload();
    await page.waitForSelector(".row");
    assert.deepEqual(await look(), ["light", "light", "rgb(255, 255, 255)"]);
    const transition = () => page.$eval(".row", (row) => getComputedStyle(row).transitionDuration);
    assert.equal(await transition(), "0.16s");
    await page.evaluate(() => document.documentElement.setAttribute("data-motion", "reduced"));
    assert.equal(await transition(), "0s");
    await context.close();
  });

  it("keeps a long message to three lines", async () => {
    const { page, context } = await session.open({ seed: { items: MIXED }, width: 860, height: 560 });
    const listTop = () => page.$eval(".list", (l) => l.getBoundingClientRect().top);
    const top = await listTop();
    await page.click("#cmd-input");
    await page.keyboard.insertText("q".repeat(3000));
    await page.keyboard.press("Enter");
    await page.waitForSelector("#cmd-out.bad");
    const [height, line] = await page.$eval("#cmd-out", (o) => [o.getBoundingClientRect().height, parseFloat(getComputedStyle(o).lineHeight)]);
    assert.ok(height <= 3 * line + 8 + 1, `the message line is ${height} px high`);
    assert.ok((await listTop()) - top <= height, "the list moves down by the message line only");
    await context.close();
  });

  it("shortens long route names first, keeping the status bar's right entries whole", async () => {
    const long = (n) => `${"Very-long-network-name-".repeat(4)}${n}`;
    const seed = {
      items: MIXED,
      routes: [1, 2, 3].map((n) => ({ id: `r${n}`, label: long(n), bound: true })),
      settings: { download_dir: "/d", speed_limit: 2 * MiB, network_limits: {}, networks: { mode: "auto" } },
      bridge: { port: 47610, token: "x", autostart: false },
    };
    const { page, context } = await session.open({ seed, width: 860, height: 560 });
    const entries = await page.$eval(".status", (bar) => {
      const right = bar.getBoundingClientRect().right;
      return [...bar.children].slice(-3).map((e) => [e.textContent, e.getBoundingClientRect().right <= right - 19 && e.scrollWidth <= e.clientWidth + 1]);
    });
    assert.deepEqual(entries, [
      ["limit 2.0 MiB/s", true],
      ["browser [:47610]", true],
      ["v0.1.0", true],
    ]);
    const names = await page.$$eval(".status .net", (nets) => nets.map((n) => n.textContent));
    assert.deepEqual(names, [1, 2, 3].map((n) => `${long(n)} [BOUND]`));
    await page.screenshot({ path: session.shot("status-long-routes-860.png") });
    await context.close();
  });

  it("adds pasted links: a line with | is one download with mirrors", async () => {
    const { page, context } = await session.open();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "https://a.example/f.iso | https://b.example/f.iso\nhttps://c.example/g.iso");
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('.row[data-id="2"]');
    assert.deepEqual(
      (await calls(page, "add")).map((c) => c.args),
      [{ new: { urls: ["https://a.example/f.iso", "https://b.example/f.iso"] } }, { new: { urls: ["https://c.example/g.iso"] } }],
    );
    assert.equal(await page.textContent("#cmd-out"), "Added 2 downloads.");
    assert.match(await page.textContent('.row[data-id="1"] .sub'), /a\.example · 2 sources/);
    await context.close();
  });

  it("runs typed lines: '/' focuses the bar, Enter submits and empties it", async () => {
    const { page, context } = await session.open();
    // The bar has the focus once the page has started; "/" takes it back there.
    await page.waitForFunction(() => document.activeElement?.id === "cmd-input");
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "cmd-input");
    await page.keyboard.type("https://example.org/big.bin");
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("#cmd-input"), "");
    await page.waitForSelector('.row[data-id="1"]');
    assert.equal(await selectedId(page), 1);
    await page.keyboard.type("nonsense");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#cmd-out.bad");
    assert.equal(await page.textContent("#cmd-out"), "Not a link or a command: “nonsense”. Type help.");
    assert.equal(await page.textContent("#cmd-out bdi"), "nonsense");
    await page.screenshot({ path: session.shot("command-bar-error.png") });
    // A paste into the input is an ordinary paste.
    await page.focus("#cmd-input");
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "https://example.org/x");
      document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    assert.equal((await calls(page, "add")).length, 1);
    // A text of several lines stays lines in the bar, shown as such; only
    // its own line breaks split it, not a "↵" inside a link.
    const height = await page.$eval("#cmd-input", (input) => input.getBoundingClientRect().height);
    await page.keyboard.insertText("https://a.example/1 | https://b.example/1\nhttps://h.example/n05.bin?note=a↵b\r\nhttps://h.example/a↵b.bin");
    assert.ok((await page.$eval("#cmd-input", (input) => input.getBoundingClientRect().height)) > 1.5 * height);
    await page.screenshot({ path: session.shot("command-bar-lines.png") });
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.cmd === "add").length === 4);
    assert.deepEqual((await calls(page, "add")).slice(1).map((c) => c.args.new.urls), [
      ["https://a.example/1", "https://b.example/1"],
      ["https://h.example/n05.bin?note=a↵b"],
      ["https://h.example/a↵b.bin"],
    ]);
    assert.equal(await page.inputValue("#cmd-input"), "");
    assert.equal(await page.$eval("#cmd-input", (input) => input.getBoundingClientRect().height), height);
    // Ctrl+L from the list.
    await page.focus('.row[data-id="1"]');
    await page.keyboard.press("Control+l");
    assert.equal(await page.evaluate(() => document.activeElement.id), "cmd-input");
    await context.close();
  });

  it("updates rows in place and selects nothing in place of the selected one when it goes", async () => {
    const { page, context } = await session.open({ seed: { items: [item(1, "queued"), item(2, "queued"), item(3, "queued")] } });
    await page.click('.row[data-id="3"]');
    await page.evaluate(() => (window.__row = document.querySelector('.row[data-id="2"]')));
    await emitEvent(page, "kelp://item", item(2, "running", { done: 50 * MiB, snapshot: snapshot(3 * MiB, 17) }));
    assert.equal(await page.evaluate(() => window.__row === document.querySelector('.row[data-id="2"]')), true);
    assert.equal(await page.textContent('.row[data-id="2"] .pct'), "50.0%");
    assert.equal(await page.textContent('.row[data-id="2"] .state'), "[RUN]");
    assert.equal(await page.evaluate(() => window.__row.classList.contains("running")), true);
    await emitEvent(page, "kelp://removed", 3);
    await page.waitForFunction(() => document.querySelectorAll(".row").length === 2);
    assert.equal(await page.$(".row.sel"), null);
    assert.equal(await page.textContent(".detail"), "Select a download to see how it is doing.");
    assert.equal(await page.evaluate(() => window.__row === document.querySelector('.row[data-id="2"]')), true);
    await context.close();
  });

  it("moves the selection with the keys and removes with Delete", async () => {
    const items = [item(1, "running", { snapshot: snapshot(1000, 5) }), item(2, "paused"), item(3, "completed")];
    const { page, context } = await session.open({ seed: { items } });
    await page.click('.row[data-id="1"]');
    const focused = () => page.evaluate(() => Number(document.activeElement.dataset.id));
    await page.keyboard.press("ArrowUp");
    assert.deepEqual([await selectedId(page), await focused()], [1, 1]);
    await page.keyboard.press("ArrowDown");
    assert.deepEqual([await selectedId(page), await focused()], [2, 2]);
    await page.keyboard.press("End");
    await page.keyboard.press("ArrowDown");
    assert.deepEqual([await selectedId(page), await focused()], [3, 3]);
    await page.keyboard.press("Home");
    assert.deepEqual([await selectedId(page), await focused()], [1, 1]);
    assert.deepEqual(
      await page.$$eval(".row", (rows) => rows.map((r) => [r.tabIndex, r.getAttribute("aria-selected")])),
      [[0, "true"], [-1, "false"], [-1, "false"]],
    );
    await page.keyboard.press("Space");
    await page.waitForSelector('.row[data-id="1"].paused');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.row[data-id="1"].queued');
    await page.dblclick('.row[data-id="3"]');
    await page.keyboard.press("Delete");
    await page.waitForFunction(() => !document.querySelector('.row[data-id="3"]'));
    // Nothing is selected in its place; the focus stays in the list.
    await page.waitForFunction(() => document.activeElement?.matches(".rows"));
    assert.deepEqual(
      (await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd !== "routes" && c.cmd !== "interfaces")))
        .slice(3)
        .map((c) => [c.cmd, c.args]),
      [
        ["pause", { id: 1 }],
        ["resume", { id: 1 }],
        ["remove", { id: 3, deleteFile: false }],
      ],
    );
    assert.equal(await page.$(".row.sel"), null);
    await context.close();
  });

  it("keeps the list in the tab order when a resync drops the selected item", async () => {
    const { page, context } = await session.open({ seed: { items: [item(1, "queued"), item(2, "queued"), item(3, "queued")] } });
    await page.click('.row[data-id="2"]');
    await page.evaluate(() => (window.__fake.items = window.__fake.items.filter((i) => i.id !== 2)));
    await emitEvent(page, "kelp://resync", null);
    await page.waitForFunction(() => document.querySelectorAll(".row").length === 2);
    assert.equal(await page.textContent(".detail"), "Select a download to see how it is doing.");
    assert.deepEqual(await page.$$eval(".row", (rows) => rows.map((r) => r.tabIndex)), [-1, -1]);
    await page.focus("#cmd-input");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.matches(".rows")), true);
    // A selection takes the stop back.
    await page.keyboard.press("ArrowDown");
    assert.deepEqual(await page.$$eval(".row", (rows) => rows.map((r) => r.tabIndex)), [0, -1]);
    assert.equal(await page.$eval(".rows", (list) => list.tabIndex), -1);
    await context.close();
  });

  it("shows a server-chosen file name as text and runs nothing in it", async () => {
    const { page, context, errors } = await session.open();
    const name = '<img src=x onerror="window.__pwned=1">"><script>window.__pwned=2</script>';
    await emitEvent(page, "kelp://item", item(9, "running", { file_name: name, urls: ["https://x.example/<b>y</b>"] }));
    await page.waitForSelector('.row[data-id="9"]');
    assert.equal(await page.textContent('.row[data-id="9"] .fname'), name);
    assert.equal(await page.getAttribute('.row[data-id="9"] .fname', "title"), name);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval("img, script:not([src])", (nodes) => nodes.length), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
