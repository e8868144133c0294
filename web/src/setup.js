// The setup drawer's rules, apart from its markup: what a field shows, what a
// committed edit sends, and how the networks choice changes.
import { formatRate, parseRate } from "./format.js";
import { refreshNetworks, saveSettings, store } from "./store.js";
import { clearMessage, showMessage } from "./ui_state.js";

export const MODE_TEXT = {
  auto: "Uses every network that has its own way out. With one network, or while a VPN is on, routing is left to the system so nothing goes around the VPN.",
  system: "Leaves routing to the operating system. One network at a time.",
  only: "Uses exactly the networks you tick. A ticked adapter is used directly, even while a VPN is on.",
};

// A count field's text as the whole number to send, at most max, or null
// when it is no count of at least 1 (empty, not a number, 0 or less): 0 is no
// way to ask for one. The native side takes whole numbers only, so a fraction
// is rounded.
export function clampCount(text, max) {
  const t = String(text).trim();
  const n = Math.round(Number(t));
  if (t === "" || !Number.isFinite(n) || n < 1) return null;
  return Math.min(max, n);
}

// What a count field says of a text it refuses.
export function countHelp(caption, max) {
  return `${caption}: use a whole number from 1 to ${max}.`;
}

// A speed as a field shows it: empty for no limit, else "2.0 MiB".
export function rateFieldText(value) {
  return value ? formatRate(value).replace(/\/s$/, "") : "";
}

// The typed speed in bytes per second (empty is 0), or null.
export function readRateField(text) {
  const t = String(text).trim();
  return t === "" ? 0 : parseRate(t);
}

// network_limits with `name` set to `value`, or without it for 0.
export function limitsWith(limits, name, value) {
  const next = { ...limits };
  if (value) next[name] = value;
  else delete next[name];
  return next;
}

export function shownInterfaces(interfaces) {
  return interfaces.filter((i) => i.up === true && Array.isArray(i.addrs) && i.addrs.length > 0);
}

export function chosenNames(networks) {
  return networks?.mode === "only" ? [...(networks.names ?? [])] : [];
}

export function interfaceLine(adapter) {
  let line = String(adapter.medium ?? "");
  if (adapter.link_bps) line += ` · ${Math.round(adapter.link_bps / 1e6)} Mbit`;
  if (adapter.has_gateway === false) line += " · no way out";
  return line;
}

// The status bar's routes and the adapter list follow at once, whether or
// not the change was taken.
export async function chooseNetworks(networks) {
  await saveSettings({ networks });
  await refreshNetworks().catch(() => {});
}

export function toggleNetwork(name) {
  const names = chosenNames(store.currentSettings?.networks);
  const at = names.indexOf(name);
  if (at >= 0) names.splice(at, 1);
  else names.push(name);
  return chooseNetworks({ mode: "only", names });
}

// A field's edit, `value` read from its text (null: refused, `help` says
// why). The help stands while the text is refused; once a corrected one is
// taken it goes (a later message stays). True when the change was taken.
async function commitField(value, help, change) {
  if (value === null) {
    showMessage(help, true);
    return false;
  }
  const taken = await saveSettings(change(value));
  if (taken) clearMessage(help);
  return taken;
}

export function commitCount(key, caption, text, max) {
  return commitField(clampCount(text, max), countHelp(caption, max), (value) => ({ [key]: value }));
}

const SPEED_LIMIT_HELP = "Speed limit: use a value like 500k or 2m.";
const NETWORK_LIMIT_HELP = "Network limit: use a value like 500k or 2m.";

function commitLimit(text, help, change) {
  return commitField(readRateField(text), help, change);
}

export function commitSpeedLimit(text) {
  return commitLimit(text, SPEED_LIMIT_HELP, (value) => ({ speed_limit: value }));
}

export function commitNetworkLimit(name, text) {
  return commitLimit(text, NETWORK_LIMIT_HELP, (value) => ({
    network_limits: limitsWith(store.currentSettings?.network_limits ?? {}, name, value),
  }));
}
