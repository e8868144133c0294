// The drawer's networks section: which networks to use, and a limit per adapter.
import { For, Show } from "solid-js";
import Given from "./Given.jsx";
import Segmented from "./Segmented.jsx";
import {
  chooseNetworks,
  chosenNames,
  commitNetworkLimit,
  interfaceLine,
  MODE_TEXT,
  rateFieldText,
  shownInterfaces,
  toggleNetwork,
} from "./setup.js";
import { store } from "./store.js";
import Switch from "./Switch.jsx";

// props.Field: the drawer's synced field (field_sync.jsx).
export default function SetupNetworks(props) {
  const Field = props.Field;
  const settings = () => store.currentSettings;
  const mode = () => settings().networks?.mode ?? "auto";
  return (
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
  );
}
