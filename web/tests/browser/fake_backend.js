// Installed into the page before any of its scripts (Playwright's
// addInitScript): a scripted program behind window.webkit.messageHandlers.kelp
// that answers like the real one, one JSON envelope per message, and sends
// change events through window.__kelpEmit as the native side does.
// A plain script: it is sent to the browser as text, after window.__golden,
// the program's item and settings as its views test writes them
// (tests/golden): items and settings take their fields from those, so a
// field renamed on either side fails.
(() => {
  const golden = window.__golden;
  // `form` with `values` put in; a key the program does not send is refused.
  const fromGolden = (form, values, what) => {
    for (const key of Object.keys(values)) {
      if (!Object.hasOwn(form, key)) throw new Error(`the program's ${what} has no field "${key}" (tests/golden)`);
    }
    return { ...structuredClone(form), ...values };
  };
  // A seeded item keeps its values, but only fields the program sends.
  const checked = (item) => {
    fromGolden(golden.item, item, "item");
    if (item.snapshot) {
      fromGolden(golden.item.snapshot, item.snapshot, "snapshot");
      for (const route of item.snapshot.routes ?? []) fromGolden(golden.item.snapshot.routes[0], route, "route line");
    }
    return item;
  };

  const state = {
    calls: [],
    nextId: 1,
    items: [],
    settings: fromGolden(
      golden.settings,
      {
        download_dir: "/home/user/Downloads",
        max_concurrent: 3,
        connections_per_network: 32,
        speed_limit: 0,
        network_limits: {},
        networks: { mode: "auto" },
      },
      "settings",
    ),
    routes: [],
    interfaces: [],
    bridge: { port: null, token: "0".repeat(48), autostart: false },
  };

  // A test may seed the program's state before the page loads.
  Object.assign(state, window.__seed ?? {});
  state.items.forEach(checked);
  fromGolden(golden.settings, state.settings, "settings");
  state.nextId = Math.max(0, ...state.items.map((item) => item.id)) + 1;

  const emit = (name, value) => setTimeout(() => window.__kelpEmit(name, JSON.stringify(value)), 0);
  const find = (id) => state.items.find((item) => item.id === id);
  const setStatus = (id, status) => {
    const item = find(id);
    if (!item) return;
    item.status = status;
    if (status !== "running") item.snapshot = null;
    emit("kelp://item", item);
  };

  const commands = {
    list: () => state.items,
    add: ({ new: request }) => {
      if (!request.urls.length) throw "no link given";
      const item = fromGolden(
        golden.item,
        {
          id: state.nextId++,
          urls: request.urls,
          dir: state.settings.download_dir,
          file_name: null,
          status: "queued",
          error: null,
          path: null,
          size: null,
          done: 0,
          added_at: Date.now(),
          finished_at: null,
          snapshot: null,
        },
        "item",
      );
      state.items.push(item);
      emit("kelp://item", item);
      return item.id;
    },
    pause: ({ id }) => setStatus(id, "paused"),
    resume: ({ id }) => setStatus(id, "queued"),
    remove: ({ id }) => {
      state.items = state.items.filter((item) => item.id !== id);
      emit("kelp://removed", id);
    },
    clear_completed: () => {
      for (const item of state.items.filter((i) => i.status === "completed")) commands.remove(item);
    },
    get_settings: () => state.settings,
    set_settings: ({ settings }) => {
      state.settings = settings;
      emit("kelp://settings", settings);
    },
    routes: () => state.routes,
    interfaces: () => state.interfaces,
    bridge: () => state.bridge,
    set_bridge_autostart: ({ autostart }) => {
      state.bridge = { ...state.bridge, autostart };
    },
    reveal: ({ id }) => {
      if (find(id)?.status !== "completed") throw "the file is not there any more";
    },
    // The folder picker answers what the test put in `folderPick` (null: cancelled).
    "plugin:dialog|open": () => state.folderPick ?? null,
  };

  window.__fake = state;
  window.webkit = {
    messageHandlers: {
      kelp: {
        postMessage(message) {
          state.calls.push(JSON.parse(JSON.stringify(message)));
          return new Promise((resolve) => {
            setTimeout(() => {
              const command = commands[message.cmd];
              if (!command) return resolve(JSON.stringify({ ok: false, error: `command ${message.cmd} not found` }));
              try {
                resolve(JSON.stringify({ ok: true, value: command(message.args) ?? null }));
              } catch (err) {
                resolve(JSON.stringify({ ok: false, error: String(err) }));
              }
            }, 0);
          });
        },
      },
    },
  };
})();
