// The drawer's browser section: the link's port, its pairing code and whether
// its links start at once.
import { Show } from "solid-js";
import { client } from "./commands.js";
import { refreshBridge, store } from "./store.js";
import Switch from "./Switch.jsx";
import { showMessage } from "./ui_state.js";

function copyToken() {
  navigator.clipboard
    .writeText(store.bridgeInfo.token)
    .then(() => showMessage("Pairing code copied."))
    .catch(() => {});
}

function setAutostart(autostart) {
  const reload = () => refreshBridge();
  client.setBridgeAutostart(autostart).then(reload, reload).catch(() => {});
}

export default function SetupBrowser() {
  return (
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
  );
}
