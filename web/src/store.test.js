import { createComputed, createRoot } from "solid-js";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit } from "./ipc.js";
import {
  MAX_SAMPLES,
  countStatus,
  fileMapOf,
  lastRunOf,
  refreshNetworks,
  reloadList,
  removeItem,
  samplesOf,
  saveSettings,
  setStore,
  speedSamples,
  speedStatsOf,
  startPage,
  store,
  totalRate,
  toggleItem,
  upsertItem,
} from "./store.js";
import { select, setUi, ui } from "./ui_state.js";
import { installFakeNative, itemView, settle, snapshot } from "./testing/fake_native.js";

function reset({ items = [], selected = null, samples = {} } = {}) {
  setStore({ itemList: items, currentSettings: null, routeList: [], interfaceList: [] });
  setUi({ selectedId: selected, selectionGap: null, currentMessage: null });
  speedSamples.clear();
  for (const [id, n] of Object.entries(samples)) {
    speedSamples.set(Number(id), Array.from({ length: n }, (_, t) => ({ t, total: 1, routes: {} })));
  }
}

const ids = () => store.itemList.map((item) => item.id);
const sampleCounts = () => Object.fromEntries([...speedSamples].map(([id, list]) => [id, list.length]));

describe("event rules", () => {
  const run = (id) => itemView(id, "running", { snapshot: snapshot(100, [{ id: "eth0", rate: 60 }]) });
  it.each([
    {
      name: "a new item with nothing selected is appended and selected",
      given: { items: [] },
      event: ["item", run(1)],
      list: [1],
      selected: 1,
      samples: { 1: 1 },
    },
    {
      name: "a new item leaves another selection alone",
      given: { items: [itemView(1)], selected: 1 },
      event: ["item", itemView(2)],
      list: [1, 2],
      selected: 1,
      samples: {},
    },
    {
      name: "removing the selected item selects nothing in its place",
      given: { items: [itemView(1), itemView(2), itemView(3)], selected: 3, samples: { 3: 4 } },
      event: ["removed", 3],
      list: [1, 2],
      selected: null,
      samples: {},
    },
    {
      name: "removing the only item selects nothing",
      given: { items: [itemView(1)], selected: 1 },
      event: ["removed", 1],
      list: [],
      selected: null,
      samples: {},
    },
    {
      name: "removing an unknown id changes nothing",
      given: { items: [itemView(1)], selected: 1, samples: { 1: 2 } },
      event: ["removed", 9],
      list: [1],
      selected: 1,
      samples: { 1: 2 },
    },
    {
      name: "a running update without a snapshot records nothing and keeps the samples",
      given: { items: [itemView(1, "running")], selected: 1, samples: { 1: 3 } },
      event: ["item", itemView(1, "running")],
      list: [1],
      selected: 1,
      samples: { 1: 3 },
    },
    {
      name: "a paused item keeps its samples",
      given: { items: [itemView(1, "running")], selected: 1, samples: { 1: 3 } },
      event: ["item", itemView(1, "paused", { snapshot: snapshot(5) })],
      list: [1],
      selected: 1,
      samples: { 1: 3 },
    },
    ...["queued", "completed", "failed"].map((status) => ({
      name: `a ${status} update deletes the samples`,
      given: { items: [itemView(1, "paused")], selected: 1, samples: { 1: 3 } },
      event: ["item", itemView(1, status)],
      list: [1],
      selected: 1,
      samples: {},
    })),
    {
      name: "the 241st sample drops the oldest",
      given: { items: [run(1)], selected: 1, samples: { 1: MAX_SAMPLES } },
      event: ["item", run(1)],
      list: [1],
      selected: 1,
      samples: { 1: MAX_SAMPLES },
    },
  ])("$name", ({ given, event: [kind, payload], list, selected, samples }) => {
    reset(given);
    if (kind === "item") upsertItem(payload);
    else removeItem(payload);
    expect(ids()).toEqual(list);
    expect(ui.selectedId).toBe(selected);
    expect(sampleCounts()).toEqual(samples);
  });

  it("selects nothing on its own after a removal, until the person selects", async () => {
    reset({ items: [itemView(1), itemView(2), itemView(3)], selected: 2 });
    removeItem(2);
    expect(ui.selectionGap).toBe(1);
    upsertItem(itemView(4));
    installFakeNative({ list: () => [itemView(1), itemView(3), itemView(4)] });
    await reloadList();
    expect(ui.selectedId).toBe(null);
    removeItem(1);
    removeItem(3);
    removeItem(4);
    upsertItem(itemView(5));
    expect(ui.selectedId).toBe(null);
    // The person's pick ends it.
    select(5);
    upsertItem(itemView(6));
    removeItem(5);
    expect([ui.selectedId, ui.selectionGap]).toEqual([null, 0]);
  });

  it("records the time, the total and each route's rate, oldest first", () => {
    reset({ samples: { 1: MAX_SAMPLES } });
    const before = speedSamples.get(1)[1];
    upsertItem(itemView(1, "running", { snapshot: snapshot(300, [{ id: "a", rate: 100 }, { id: "b", rate: 200 }]) }));
    const list = speedSamples.get(1);
    expect(list[0]).toBe(before);
    expect(list.at(-1)).toMatchObject({ total: 300, routes: { a: 100, b: 200 } });
    expect(list.at(-1).t).toBeGreaterThan(0);
  });

  it("records a sample before the list changes", () => {
    reset();
    const tick = store.redrawTick;
    const seen = [];
    // A view that re-renders because the item landed must already find its sample.
    createRoot(() => createComputed(() => seen.push([store.itemList.length, samplesOf(4).length])));
    upsertItem(itemView(4, "running", { snapshot: snapshot(9) }));
    expect(seen).toEqual([
      [0, 0],
      [1, 1],
    ]);
    expect(store.redrawTick).toBe(tick + 1);
  });

  it("updates an item in place, nested routes matched by id", () => {
    reset();
    upsertItem(itemView(1, "running", { snapshot: snapshot(1, [{ id: "a", rate: 1 }, { id: "b", rate: 2 }]) }));
    const row = store.itemList[0];
    const routeB = row.snapshot.routes[1];
    upsertItem(itemView(1, "running", { done: 50, snapshot: snapshot(2, [{ id: "b", rate: 5 }, { id: "a", rate: 4 }]) }));
    expect(store.itemList[0]).toBe(row);
    expect(row.done).toBe(50);
    expect(row.snapshot.routes[0]).toBe(routeB);
    expect(routeB.rate).toBe(5);
  });
});

describe("derived values and actions", () => {
  beforeEach(() => reset());

  it("sums running items with a snapshot and counts by status", () => {
    reset({
      items: [
        itemView(1, "running", { snapshot: snapshot(100) }),
        itemView(2, "running"),
        itemView(3, "paused", { snapshot: snapshot(50) }),
        itemView(4, "queued"),
        itemView(5, "queued"),
      ],
    });
    expect(totalRate()).toBe(100);
    expect([countStatus("running"), countStatus("queued"), countStatus("failed")]).toEqual([2, 2, 0]);
  });

  it("toggles by status and leaves a finished one alone", async () => {
    const native = installFakeNative({ pause: () => null, resume: () => null });
    for (const status of ["running", "queued", "paused", "failed", "completed"]) toggleItem(itemView(7, status));
    await settle();
    expect(native.calls.map((c) => c.cmd)).toEqual(["pause", "pause", "resume", "resume"]);
    expect(native.calls[0].args).toEqual({ id: 7 });
  });

  it("says so when a paused download's server cannot resume, once the pause is taken", async () => {
    const native = installFakeNative({ pause: () => null });
    reset();
    toggleItem(itemView(7, "running", { snapshot: snapshot(100) }));
    await settle();
    expect(ui.currentMessage).toBeNull();
    // Known from the running snapshot, or from the last one once it has gone.
    upsertItem(itemView(8, "running", { snapshot: { ...snapshot(100), resumable: false } }));
    for (const item of [store.itemList[0], itemView(8, "queued")]) {
      setUi("currentMessage", null);
      toggleItem(item);
      await settle();
      expect(ui.currentMessage).toEqual({
        text: "Paused. “\u2068f8.bin\u2069” cannot resume on this server: Resume starts it again from the beginning.",
        bad: false,
      });
    }
    native.handlers.pause = () => {
      throw "no";
    };
    setUi("currentMessage", null);
    toggleItem(store.itemList[0]);
    await settle();
    expect(ui.currentMessage).toBeNull();
  });

  it("keeps what the last job showed once it has stopped: its file map, and a finished one's speeds", () => {
    reset();
    expect(speedStatsOf(9)).toBeNull();
    const map = [255, 128, 0];
    upsertItem(itemView(9, "running", { snapshot: { ...snapshot(300), map } }));
    upsertItem(itemView(9, "running", { snapshot: { ...snapshot(100), map } }));
    upsertItem(itemView(9, "paused"));
    expect(lastRunOf(9).snapshot.map).toEqual(map);
    expect(speedStatsOf(9)).toEqual({ peak: 300, average: 200 });
    for (const status of ["completed", "failed"]) {
      upsertItem(itemView(9, "running", { snapshot: snapshot(50) }));
      upsertItem(itemView(9, status));
      expect(samplesOf(9)).toEqual([]);
      expect(speedStatsOf(9)).toEqual(status === "completed" ? { peak: 300, average: 150 } : { peak: 50, average: 50 });
    }
    removeItem(9);
    expect([lastRunOf(9), speedStatsOf(9)]).toEqual([null, null]);
  });

  it("shows the bytes and no speed of a job that failed before its first byte", () => {
    reset();
    const map = [255, 128, 0];
    upsertItem(itemView(9, "running", { done: 700, snapshot: { ...snapshot(300), map } }));
    upsertItem(itemView(9, "paused", { done: 700 }));
    upsertItem(itemView(9, "queued", { done: 700 }));
    // Tried again, the server has lost the file: the job never learns its layout.
    upsertItem(itemView(9, "running", { done: 700, snapshot: { ...snapshot(0), map: [] } }));
    upsertItem(itemView(9, "failed", { done: 700 }));
    const failed = store.itemList[0];
    expect(fileMapOf(failed)).toEqual(map);
    expect(speedStatsOf(9)).toBeNull();
    // Without bytes, no map: a start from the beginning threw them away.
    upsertItem(itemView(9, "failed", { done: 0 }));
    expect(fileMapOf(store.itemList[0])).toEqual([]);
  });

  it("saves the whole settings with the change, and reports a refusal", async () => {
    const native = installFakeNative({ set_settings: () => null });
    expect(await saveSettings({ speed_limit: 5 })).toBe(false);
    expect(native.calls).toEqual([]);

    const settings = { download_dir: "/d", max_concurrent: 3, network_limits: { a: 1 }, speed_limit: 0 };
    setStore("currentSettings", settings);
    expect(await saveSettings({ network_limits: { b: 2 } })).toBe(true);
    expect(native.calls[0]).toEqual({
      cmd: "set_settings",
      args: { settings: { ...settings, network_limits: { b: 2 } } },
    });
    expect(store.currentSettings.network_limits).toEqual({ a: 1 }); // only the event changes the store

    native.handlers.set_settings = () => {
      throw "the download folder must be a full path";
    };
    expect(await saveSettings({ download_dir: "x" })).toBe(false);
    expect(ui.currentMessage).toEqual({ text: "the download folder must be a full path", bad: true });
  });

  it("reloads the list by id, in the answer's order, keeping identities", async () => {
    reset({ items: [itemView(1), itemView(2), itemView(3)], selected: 2 });
    const two = store.itemList[1];
    const native = installFakeNative({ list: () => [itemView(4), itemView(2, "running"), itemView(5)] });
    await reloadList();
    expect(ids()).toEqual([4, 2, 5]);
    expect(store.itemList[1]).toBe(two);
    expect(two.status).toBe("running");
    expect(ui.selectedId).toBe(2);

    reset({ items: [itemView(1)], selected: 1 });
    await reloadList();
    expect(ui.selectedId).toBe(1); // a vanished selection stays

    reset();
    await reloadList();
    expect(ui.selectedId).toBe(4);

    native.handlers.list = () => {
      throw "boom";
    };
    await expect(reloadList()).rejects.toBe("boom");
    expect(ids()).toEqual([4, 2, 5]);
  });

  it("selects again, at the first load, the item selected when the page last went away", async () => {
    vi.resetModules();
    localStorage.setItem("kelp.selected", "5");
    const page = await import("./store.js");
    const state = await import("./ui_state.js");
    const native = installFakeNative({ list: () => [itemView(4), itemView(5)] });
    // An item's event before the list selects that item first.
    page.upsertItem(itemView(4));
    await page.reloadList(true);
    expect(state.ui.selectedId).toBe(5);
    state.select(4);
    expect(localStorage.getItem("kelp.selected")).toBe("4");
    await page.reloadList();
    expect(state.ui.selectedId).toBe(4); // a later load leaves the selection alone

    // Gone from the list since: the first item, as without one.
    vi.resetModules();
    localStorage.setItem("kelp.selected", "9");
    const again = await import("./store.js");
    const stateAgain = await import("./ui_state.js");
    native.handlers.list = () => [itemView(4), itemView(5)];
    await again.reloadList(true);
    expect(stateAgain.ui.selectedId).toBe(4);
    localStorage.removeItem("kelp.selected");
  });

  it("stores routes and adapters only when both answer", async () => {
    const native = installFakeNative({
      routes: () => [{ id: "eth0", label: "Wired", bound: true }],
      interfaces: () => [{ name: "eth0" }],
    });
    await refreshNetworks();
    expect(store.routeList.map((r) => r.id)).toEqual(["eth0"]);
    native.handlers.routes = () => [];
    native.handlers.interfaces = () => {
      throw "no";
    };
    await expect(refreshNetworks()).rejects.toBe("no");
    expect(store.routeList.length).toBe(1);
    expect(store.interfaceList.length).toBe(1);
  });
});

describe("startPage", () => {
  it("subscribes before the list, handles events while loading, then refreshes every 5 s", async () => {
    reset();
    vi.useFakeTimers({ toFake: ["setInterval"] });
    let releaseList;
    const native = installFakeNative({
      get_settings: () => ({ download_dir: "/d", speed_limit: 0, network_limits: { x: 1 } }),
      bridge: () => ({ port: 47610, token: "t", autostart: false }),
      list: () => new Promise((resolve) => (releaseList = () => resolve([itemView(1), itemView(2)]))),
      routes: () => [],
      interfaces: () => [],
    });
    const started = startPage();
    await settle();
    // An item that arrives while the list loads shows at the end, then the answer orders it.
    emit("kelp://item", JSON.stringify(itemView(2, "running")));
    expect(ids()).toEqual([2]);
    releaseList();
    await started;
    expect(ids()).toEqual([1, 2]);
    expect(store.itemList[1].status).toBe("queued");
    expect(store.bridgeInfo.port).toBe(47610);
    expect(native.calls.slice(0, 3).map((c) => c.cmd)).toEqual(["get_settings", "bridge", "list"]);

    emit("kelp://settings", JSON.stringify({ download_dir: "/e", speed_limit: 9, network_limits: {} }));
    expect(store.currentSettings).toEqual({ download_dir: "/e", speed_limit: 9, network_limits: {} });
    emit("kelp://removed", "1");
    expect(ids()).toEqual([2]);
    expect(ui.selectedId).toBe(2);
    emit("kelp://notice", JSON.stringify({ text: "cannot save the download list: disk full", bad: true }));
    expect(ui.currentMessage).toEqual({ text: "cannot save the download list: disk full", bad: true });

    const before = native.calls.filter((c) => c.cmd === "routes").length;
    vi.advanceTimersByTime(10000);
    await settle();
    expect(native.calls.filter((c) => c.cmd === "routes").length).toBe(before + 2);
    vi.useRealTimers();
  });
});
