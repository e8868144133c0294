// The setup drawer: downloads, networks, the browser link and the look. No
// save button: each change goes out the moment it is committed, and the
// fields show what the native side stored once its settings event is back.
import { For, Index, onCleanup, onMount, Show, splitProps } from "solid-js";
import { reconcile } from "solid-js/store";
import { client, EVENTS } from "./commands.js";
import CutText from "./CutText.jsx";
import { visibleText } from "./format.js";
import Given from "./Given.jsx";
import { invoke, listen } from "./ipc.js";
import { ACCENTS, currentAccent, currentTheme, reducedMotion, setAccent, setReducedMotion, setTheme } from "./look.js";
import {
  chooseNetworks,
  chosenNames,
  commitCount,
  commitNetworkLimit,
  commitSpeedLimit,
  interfaceLine,
  MODE_TEXT,
  rateFieldText,
  shownInterfaces,
  toggleNetwork,
} from "./setup.js";
import { refreshNetworks, saveSettings, setStore, showMessage, store } from "./store.js";

const SWATCH = { cyan: "#22d3ee", orange: "#ff7a17", green: "#39d98a", pink: "#ff2fb0", amber: "#ff9d00" };

function storeBridgeInfo(info) {
  setStore("bridgeInfo", reconcile(info));
}

export function Switch(props) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      classList={{ on: props.checked }}
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.name}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="tag" classList={{ on: props.checked }} aria-hidden="true">
        {props.checked ? "[ON ]" : "[OFF]"}
      </span>
      <Show when={props.label}>{` ${props.label}`}</Show>
    </button>
  );
}

function Segmented(props) {
  return (
    <div class="seg" role="radiogroup" aria-label={props.name}>
      <For each={props.options}>
        {(option) => (
          <button
            type="button"
            role="radio"
            aria-checked={props.value === option.value ? "true" : "false"}
            onClick={() => props.onChoose(option.value)}
          >
            {option.text}
          </button>
        )}
      </For>
    </div>
  );
}

// The fields that show a stored value. Each is written again from the
// settings on every settings event, except one the user is typing in: its
// text stays until the edit is committed.
function createFieldSync() {
  const fields = new Set();
  const field = (props) => {
    const entry = { el: null, dirty: false, shown: () => props.shown };
    fields.add(entry);
    onCleanup(() => fields.delete(entry));
    onMount(() => (entry.el.value = entry.shown()));
    const [, rest] = splitProps(props, ["shown", "onCommit"]);
    return (
      <input
        {...rest}
        ref={(el) => (entry.el = el)}
        onInput={() => (entry.dirty = true)}
        onChange={(event) => {
          entry.dirty = false;
          props.onCommit(event.currentTarget.value);
        }}
      />
    );
  };
  const sync = () => {
    for (const entry of fields) if (!entry.dirty && entry.el) entry.el.value = entry.shown();
  };
  return { Field: field, sync };
}

async function changeFolder() {
  const dir = store.currentSettings.download_dir;
  let picked;
  try {
    picked = await invoke("plugin:dialog|open", { options: { directory: true, defaultPath: dir } });
  } catch (err) {
    return showMessage(String(err), true);
  }
  if (typeof picked === "string" && picked !== "") await saveSettings({ download_dir: picked });
}

function copyToken() {
  navigator.clipboard
    .writeText(store.bridgeInfo.token)
    .then(() => showMessage("Pairing code copied."))
    .catch(() => {});
}

function setAutostart(autostart) {
  const reload = () => client.bridge().then(storeBridgeInfo);
  client
    .setBridgeAutostart(autostart)
    .then(reload, reload)
    .catch(() => {});
}

export default function SetupDrawer() {
  let drawer;
  const close = () => setStore("setupOpen", false);
  const settings = () => store.currentSettings;
  const mode = () => settings().networks?.mode ?? "auto";
  const { Field, sync } = createFieldSync();
  // A press that starts inside the drawer and ends on the scrim is no click
  // on the scrim.
  let pressedOnScrim = false;

  onMount(() => {
    drawer.querySelector("button, input, select")?.focus();
    refreshNetworks().catch(() => {});
    client
      .bridge()
      .then(storeBridgeInfo)
      .catch(() => {});
  });

  // The store takes the event first (it subscribed at start), then this.
  let unlisten = null;
  let gone = false;
  listen(EVENTS.settings, sync).then((stop) => (gone ? stop() : (unlisten = stop)));
  onCleanup(() => {
    gone = true;
    unlisten?.();
  });

  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      close();
      return;
    }
    // WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified"; its
    // code is still "Tab".
    if (event.key !== "Tab" && event.code !== "Tab") return;
    // Keep Tab inside the dialog.
    const stops = [...drawer.querySelectorAll("button, input, select")].filter((el) => !el.disabled);
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="scrim"
      onPointerDown={(event) => (pressedOnScrim = event.target === event.currentTarget)}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressedOnScrim) close();
      }}
    >
      <div ref={drawer} class="drawer" role="dialog" aria-modal="true" aria-labelledby="setup-title" onKeyDown={onKeyDown}>
        <header class="drawer-head">
          <h2 id="setup-title">Setup</h2>
          <button type="button" class="close" aria-label="Close setup" onClick={close}>
            ✕
          </button>
        </header>

        <section class="drawer-sec">
          <h3 class="lbl">Downloads</h3>
          <div class="field" role="group" aria-labelledby="save-to">
            <span id="save-to">Save to</span>
            <div class="path">
              <CutText as="code" class="grow" title={visibleText(settings().download_dir)} text={visibleText(settings().download_dir)} />
              <button type="button" onClick={changeFolder}>
                Change
              </button>
            </div>
          </div>
          <label class="field">
            <span>At the same time</span>
            <Field
              type="number"
              name="max_concurrent"
              min="1"
              max="16"
              shown={String(settings().max_concurrent)}
              onCommit={(text) => commitCount("max_concurrent", text, 16)}
            />
          </label>
          <label class="field">
            <span>Most links per network</span>
            <Field
              type="number"
              name="connections_per_network"
              min="1"
              max="64"
              shown={String(settings().connections_per_network)}
              onCommit={(text) => commitCount("connections_per_network", text, 64)}
            />
          </label>
          <label class="field">
            <span>Speed limit</span>
            <Field
              type="text"
              name="speed_limit"
              placeholder="off"
              autocomplete="off"
              spellcheck={false}
              shown={rateFieldText(settings().speed_limit)}
              onCommit={commitSpeedLimit}
            />
          </label>
        </section>

        <section class="drawer-sec">
          <h3 class="lbl">Networks</h3>
          <Segmented
            name="Which networks to use"
            value={mode()}
            options={[
              { value: "auto", text: "Automatic" },
              { value: "system", text: "System route" },
              { value: "only", text: "Choose" },
            ]}
            onChoose={(next) =>
              chooseNetworks(next === "only" ? { mode: "only", names: chosenNames(settings().networks) } : { mode: next })
            }
          />
          <p class="note">{MODE_TEXT[mode()] ?? ""}</p>
          <ul class="adapters">
            <For each={shownInterfaces(store.interfaceList)}>
              {(adapter) => {
                const limit = () => settings().network_limits?.[adapter.name];
                return (
                  <li class="adapter">
                    <Show
                      when={mode() === "only"}
                      fallback={
                        <span class="tag" classList={{ on: adapter.has_gateway }}>
                          {adapter.has_gateway ? "[UP ]" : "[LAN]"}
                        </span>
                      }
                    >
                      <Switch
                        name={adapter.label}
                        checked={chosenNames(settings().networks).includes(adapter.name)}
                        onChange={() => toggleNetwork(adapter.name)}
                      />
                    </Show>
                    <div class="adapter-name">
                      <strong>
                        <Given text={adapter.label} />
                      </strong>
                      <small>{interfaceLine(adapter)}</small>
                    </div>
                    <Field
                      type="text"
                      class="lim"
                      placeholder="no limit"
                      autocomplete="off"
                      spellcheck={false}
                      aria-label={`Speed limit for ${adapter.label}`}
                      shown={rateFieldText(limit())}
                      onCommit={(text) => commitNetworkLimit(adapter.name, text)}
                    />
                  </li>
                );
              }}
            </For>
          </ul>
        </section>

        <section class="drawer-sec">
          <h3 class="lbl">Browser</h3>
          <Show when={store.bridgeInfo}>
            {(info) => (
              <>
                <p class="note">
                  {info().port !== null && info().port !== undefined
                    ? `Listening on 127.0.0.1:${info().port}, reachable from this computer only. Paste this code into the extension to pair it:`
                    : "The browser link is off: its port is taken by another program."}
                </p>
                <div class="path">
                  <code class="token grow" title={info().token}>
                    {info().token}
                  </code>
                  <button type="button" onClick={copyToken}>
                    Copy
                  </button>
                </div>
                <Switch
                  label="Start links from the browser right away"
                  checked={info().autostart === true}
                  onChange={setAutostart}
                />
              </>
            )}
          </Show>
        </section>

        <section class="drawer-sec">
          <h3 class="lbl">Look</h3>
          <Segmented
            name="Theme"
            value={currentTheme()}
            options={[
              { value: "dark", text: "Dark" },
              { value: "light", text: "Light" },
            ]}
            onChoose={setTheme}
          />
          <div class="swatches" role="radiogroup" aria-label="Accent colour">
            <Index each={ACCENTS}>
              {(accent) => (
                <button
                  type="button"
                  role="radio"
                  data-swatch={accent()}
                  aria-checked={currentAccent() === accent() ? "true" : "false"}
                  onClick={() => setAccent(accent())}
                >
                  <span class="dot" aria-hidden="true" style={{ background: SWATCH[accent()] }} />
                  {` ${accent()}`}
                </button>
              )}
            </Index>
          </div>
          <Switch label="Reduce motion" checked={reducedMotion()} onChange={setReducedMotion} />
        </section>
      </div>
    </div>
  );
}
