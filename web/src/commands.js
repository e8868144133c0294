// The command client: every program command the page calls, and the change
// events (with the program's notices for the message line). Views call the native side through nothing else.
import { invoke, listen } from "./ipc.js";

export const client = {
  list: () => invoke("list"),
  // Only the links: the native side applies its defaults to everything else.
  add: (urls) => invoke("add", { new: { urls } }),
  pause: (id) => invoke("pause", { id }),
  resume: (id) => invoke("resume", { id }),
  remove: (id, deleteFile) => invoke("remove", { id, deleteFile }),
  moveTo: (id, index) => invoke("move_to", { id, index }),
  clearCompleted: () => invoke("clear_completed"),
  getSettings: () => invoke("get_settings"),
  setSettings: (settings) => invoke("set_settings", { settings }),
  interfaces: () => invoke("interfaces"),
  routes: () => invoke("routes"),
  bridge: () => invoke("bridge"),
  setBridgeAutostart: (autostart) => invoke("set_bridge_autostart", { autostart }),
  reveal: (id) => invoke("reveal", { id }),
  // The desktop's folder picker; anything but a folder name is a cancel.
  chooseFolder: (defaultPath) => invoke("plugin:dialog|open", { options: { directory: true, defaultPath } }),
};

export const EVENTS = {
  item: "kelp://item",
  removed: "kelp://removed",
  settings: "kelp://settings",
  resync: "kelp://resync",
  // {text, bad}: the list could not be saved, or is saved again.
  notice: "kelp://notice",
};

// Subscribes `handler` to the payloads of one of EVENTS by its key; resolves
// with a function that unsubscribes.
export function subscribeEvent(key, handler) {
  return listen(EVENTS[key], (event) => handler(event.payload));
}

// Resolves once all the subscriptions are in place. Never unsubscribed.
export async function subscribeEvents(handlers) {
  await Promise.all(Object.keys(EVENTS).map((key) => subscribeEvent(key, handlers[key])));
}
