// The page's copy of what the native side knows, and the rules by which
// events change it. The page never edits this copy after a command: every
// change comes back as an event or as a command's answer. What the page
// decides on its own (selection, drawer, message) is in ui_state.js.
import { batch } from "solid-js";
import { createStore, produce, reconcile, unwrap } from "solid-js/store";
import { client, subscribeEvents } from "./commands.js";
import { hostOf, isolated } from "./format.js";
import { sampleStats } from "./geometry.js";
import { dropSelection, mayAutoSelect, rememberedSelection, select, showMessage, ui } from "./ui_state.js";

export const MAX_SAMPLES = 240;
export const NETWORK_REFRESH_MS = 5000;

const [store, setStore] = createStore({
  itemList: [],
  currentSettings: null,
  routeList: [],
  interfaceList: [],
  bridgeInfo: null,
  redrawTick: 0,
});

export { store, setStore };

// Items are matched by id and updated field by field, nested route lists
// too, so a row bound to an unchanged field is left alone.
const byId = { key: "id", merge: true };

// Item id -> samples, oldest first. Kept outside the reactive store so that
// progress ticks do not make every chart reader re-run; canvases learn of new
// samples through redrawTick.
export const speedSamples = new Map();

export function samplesOf(id) {
  return speedSamples.get(id) ?? [];
}

export function bumpRedraw() {
  setStore("redrawTick", (tick) => tick + 1);
}

// Item id -> what the page last saw of the item's job: `snapshot`, the last
// one it sent (its file map and whether its server can resume), and `stats`,
// the speed's peak and average once its samples have gone. A job that ends
// takes its snapshot with it, but a paused download still holds those bytes,
// and a finished one still went at that speed.
const lastRuns = new Map();

export function lastRunOf(id) {
  return lastRuns.get(id) ?? null;
}

// The speed's {peak, average} over the samples, or over the last run's once
// they have gone; null when no speed was ever measured: a run that moved no
// byte (one that failed before its first) measured none.
export function speedStatsOf(id) {
  const samples = samplesOf(id);
  const stats = samples.length ? sampleStats(samples) : (lastRunOf(id)?.stats ?? null);
  return stats !== null && stats.peak > 0 ? stats : null;
}

// The file map to show for `item`: its job's, or while that has none, the
// last one known, as long as the item holds bytes.
export function fileMapOf(item) {
  const map = item.snapshot?.map;
  if (map?.length) return map;
  return item.done > 0 ? (lastRunOf(item.id)?.map ?? []) : [];
}

export function recordSample(view) {
  if (view.snapshot) {
    // A job that does not know the file's layout yet (it has not reached the
    // server, or never will) sends an empty map: the last one known still
    // says where the bytes on disk are.
    const known = view.snapshot.map?.length ? view.snapshot.map : (lastRunOf(view.id)?.map ?? null);
    lastRuns.set(view.id, { snapshot: view.snapshot, stats: null, map: known });
  }
  if (!view.snapshot || view.status !== "running") {
    // A paused download keeps its history; queued, finished or failed loses
    // it, all but its peak and average.
    const samples = speedSamples.get(view.id);
    if (samples && view.status !== "running" && view.status !== "paused") {
      const run = lastRunOf(view.id);
      lastRuns.set(view.id, { snapshot: run?.snapshot ?? null, stats: sampleStats(samples), map: run?.map ?? null });
      speedSamples.delete(view.id);
      bumpRedraw();
    }
    return;
  }
  let samples = speedSamples.get(view.id);
  if (!samples) speedSamples.set(view.id, (samples = []));
  const routes = Object.create(null);
  for (const route of view.snapshot.routes ?? []) routes[route.id] = route.rate;
  samples.push({ t: performance.now(), total: view.snapshot.rate, routes });
  if (samples.length > MAX_SAMPLES) samples.splice(0, samples.length - MAX_SAMPLES);
  bumpRedraw();
}

export function upsertItem(view) {
  // First the sample, so a view that re-renders for this item finds it.
  recordSample(view);
  const index = store.itemList.findIndex((item) => item.id === view.id);
  batch(() => {
    if (index < 0) {
      setStore("itemList", store.itemList.length, view);
      if (mayAutoSelect()) select(view.id);
    } else {
      setStore("itemList", index, reconcile(view, byId));
    }
  });
}

export function removeItem(id) {
  speedSamples.delete(id);
  lastRuns.delete(id);
  batch(() => {
    const index = store.itemList.findIndex((item) => item.id === id);
    if (index >= 0) setStore("itemList", produce((list) => void list.splice(index, 1)));
    // Nothing is selected in its place: the next item would take its buttons
    // and its row's keys while the hand that removed it may press again.
    if (ui.selectedId === id) dropSelection(Math.max(index, 0));
  });
}

export function applySettings(settings) {
  // A whole replacement: a route limit dropped from network_limits must go.
  setStore("currentSettings", reconcile(settings));
  refreshNetworks().catch(() => {});
}

// `first`: the page's first load, which selects again the item selected
// when the window last closed, while it is still in the list.
export async function reloadList(first = false) {
  const answer = await client.list();
  batch(() => {
    setStore("itemList", reconcile(answer, byId));
    const kept = first ? answer.find((item) => item.id === rememberedSelection()) : undefined;
    if (kept) select(kept.id);
    else if (mayAutoSelect() && answer.length) select(answer[0].id);
  });
}

export async function refreshBridge() {
  const info = await client.bridge();
  setStore("bridgeInfo", reconcile(info));
}

// Both answers or neither, so routes and adapters never disagree.
export async function refreshNetworks() {
  const [routes, interfaces] = await Promise.all([client.routes(), client.interfaces()]);
  batch(() => {
    setStore("routeList", reconcile(routes, byId));
    setStore("interfaceList", reconcile(interfaces, { key: "name", merge: true }));
  });
}

// Sends the whole settings with `change` applied key by key. True when the
// native side took it; the store itself changes only when the event comes.
export async function saveSettings(change) {
  if (store.currentSettings === null) return false;
  const settings = { ...structuredClone(unwrap(store.currentSettings)), ...change };
  try {
    await client.setSettings(settings);
    return true;
  } catch (err) {
    showMessage(String(err), true);
    return false;
  }
}

// Whether the item's server is known to be unable to resume it: its bytes
// go when it starts again.
export function cannotResume(item) {
  const snapshot = item.snapshot ?? lastRunOf(item.id)?.snapshot;
  return item.status !== "completed" && snapshot?.resumable === false;
}

export function shownName(item) {
  return item.file_name || hostOf(item.urls?.[0]);
}

// Said when downloads whose servers cannot resume are paused, while their
// bytes are still there.
export function pausedNotResumableText(items) {
  if (items.length === 1) {
    return `“${isolated(shownName(items[0]))}” cannot resume on this server: Resume starts it again from the beginning.`;
  }
  return `${items.length} downloads cannot resume on their servers: Resume starts them again from the beginning.`;
}

export function toggleItem(item) {
  const quiet = () => {};
  if (item.status === "running" || item.status === "queued") {
    const restarts = cannotResume(item);
    client
      .pause(item.id)
      .then(() => restarts && showMessage(`Paused. ${pausedNotResumableText([item])}`))
      .catch(quiet);
  } else if (item.status === "paused" || item.status === "failed") client.resume(item.id).catch(quiet);
}

export function totalRate() {
  let sum = 0;
  for (const item of store.itemList) {
    if (item.status === "running" && item.snapshot) sum += item.snapshot.rate || 0;
  }
  return sum;
}

export function countStatus(status) {
  let n = 0;
  for (const item of store.itemList) if (item.status === status) n += 1;
  return n;
}

// Subscribe first, so nothing that changes while the list loads is lost;
// the list's answer is then matched into place by id.
export async function startPage() {
  const quiet = () => {};
  await subscribeEvents({
    item: upsertItem,
    removed: removeItem,
    settings: applySettings,
    resync: () => reloadList().catch(quiet),
    notice: (notice) => showMessage(notice.text, notice.bad),
  });
  const [settings, bridge] = await Promise.all([client.getSettings(), client.bridge()]);
  batch(() => {
    setStore("currentSettings", reconcile(settings));
    setStore("bridgeInfo", reconcile(bridge));
  });
  await Promise.all([reloadList(true), refreshNetworks()]);
  setInterval(() => refreshNetworks().catch(quiet), NETWORK_REFRESH_MS);
}
