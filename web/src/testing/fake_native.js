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

export function itemView(id, status = "queued", extra = {}) {
  return {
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
  };
}

export function snapshot(rate, routes = []) {
  return { phase: "downloading", rate, eta_secs: 10, connections: 1, routes, map: [], notes: [] };
}
