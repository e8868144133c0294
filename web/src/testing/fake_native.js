// The program's item and settings as its views test writes them: the fakes
// take their fields from these, so a field renamed on either side fails.
import goldenItem from "../../../tests/golden/item.json";
import goldenSettings from "../../../tests/golden/settings.json";

// A stand-in for the program behind the page's "kelp" message handler, with
// the same reply form: one JSON envelope per message. `handlers` maps a
// command name to a function of its arguments; a throw becomes the error text.
export function installFakeNative(handlers = {}) {
  const calls = [];
  globalThis.webkit = {
    messageHandlers: {
      kelp: {
        async postMessage({ cmd, args }) {
          calls.push({ cmd, args: structuredClone(args) });
          const handler = handlers[cmd];
          if (!handler) return JSON.stringify({ ok: false, error: `command ${cmd} not found` });
          try {
            return JSON.stringify({ ok: true, value: (await handler(args)) ?? null });
          } catch (err) {
            return JSON.stringify({ ok: false, error: String(err) });
          }
        },
      },
    },
  };
  return { calls, handlers };
}

// Lets pending command replies and their continuations run.
export async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

// `golden` with `values` put in. A key the program does not send is refused:
// it is a field renamed or dropped on one side.
export function fromGolden(golden, values, what) {
  for (const key of Object.keys(values)) {
    if (!Object.hasOwn(golden, key)) throw new Error(`the program's ${what} has no field "${key}" (tests/golden)`);
  }
  return { ...structuredClone(golden), ...values };
}

export function itemView(id, status = "queued", extra = {}) {
  return fromGolden(
    goldenItem,
    {
      id,
      urls: [`https://example.com/f${id}`],
      dir: "/tmp",
      file_name: `f${id}.bin`,
      status,
      error: null,
      path: null,
      size: 1000,
      done: 0,
      added_at: 0,
      finished_at: null,
      snapshot: null,
      ...extra,
    },
    "item",
  );
}

export function snapshot(rate, routes = []) {
  return fromGolden(
    goldenItem.snapshot,
    { phase: "downloading", rate, eta_secs: 10, connections: 1, routes, map: [], notes: [] },
    "snapshot",
  );
}

export function settingsView(extra = {}) {
  return fromGolden(goldenSettings, extra, "settings");
}
