// The page's only way to the native side.
//
// Commands: `invoke(cmd, args)` posts `{cmd, args}` to the "kelp" script
// message handler. The native side answers every message exactly once with
// one JSON text, `{"ok":true,"value":...}` or `{"ok":false,"error":"..."}`;
// the call resolves with the value or rejects with the bare error text.
//
// Events: the native side calls `window.__kelpEmit(name, payloadText)` with
// two strings. Subscriptions are a table in this module ("plugin:event|listen"
// and "plugin:event|unlisten" never leave the page); an event that nobody
// listens to is dropped. A handler receives `{event, id, payload}`.

const listeners = new Map(); // event name -> Map(listener id -> handler)
let nextListenerId = 1;

function nativeChannel() {
  return globalThis.webkit?.messageHandlers?.kelp ?? null;
}

// Turns the native side's reply into the call's value, or throws its error text.
export function unwrapReply(reply) {
  let envelope;
  try {
    envelope = typeof reply === "string" ? JSON.parse(reply) : reply;
  } catch {
    throw "malformed reply from the native side";
  }
  if (envelope === null || typeof envelope !== "object") throw "malformed reply from the native side";
  if (envelope.ok === true) return envelope.value ?? null;
  throw typeof envelope.error === "string" ? envelope.error : "malformed reply from the native side";
}

function addListener(event, handler) {
  if (typeof event !== "string" || typeof handler !== "function") {
    throw "plugin:event|listen needs an event name and a handler";
  }
  const id = nextListenerId++;
  let table = listeners.get(event);
  if (!table) listeners.set(event, (table = new Map()));
  table.set(id, handler);
  return id;
}

function removeListener(event, id) {
  const table = listeners.get(event);
  if (!table) return;
  table.delete(id);
  if (table.size === 0) listeners.delete(event);
}

export async function invoke(cmd, args = {}) {
  if (cmd === "plugin:event|listen") return addListener(args.event, args.handler);
  if (cmd === "plugin:event|unlisten") {
    removeListener(args.event, args.eventId);
    return null;
  }
  const channel = nativeChannel();
  if (!channel) throw "the native side is not reachable";
  const reply = await channel.postMessage({ cmd, args });
  return unwrapReply(reply);
}

// Subscribes `handler` to `event`; resolves with a function that unsubscribes.
export async function listen(event, handler) {
  const eventId = await invoke("plugin:event|listen", { event, handler });
  return () => invoke("plugin:event|unlisten", { event, eventId });
}

// Called by the native side. The payload arrives as JSON text so that no
// script is ever built from event data on the native side.
export function emit(event, payloadText) {
  const table = listeners.get(event);
  if (!table || table.size === 0) return;
  let payload;
  try {
    payload = payloadText === undefined || payloadText === "" ? null : JSON.parse(payloadText);
  } catch {
    return;
  }
  // A copy: a handler may unsubscribe itself or others while we walk the table.
  for (const [id, handler] of [...table]) {
    try {
      handler({ event, id, payload });
    } catch (err) {
      console.error(err);
    }
  }
}

globalThis.__kelpEmit = emit;
