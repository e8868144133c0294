import { For, Show } from "solid-js";
import { formatRate } from "./format.js";
import Given from "./Given.jsx";
import { store } from "./store.js";

export default function StatusBar() {
  const limit = () => store.currentSettings?.speed_limit ?? 0;
  const port = () => store.bridgeInfo?.port ?? null;
  return (
    // Divs for the flex items: WebKitGTK leaves a span that is one out of the
    // accessibility tree, and its text with it.
    <footer class="status">
      <div class="lbl">Net</div>
      <div class="routes">
        <For each={store.routeList} fallback={<div class="bad">no network</div>}>
          {(route) => (
            <div class="net">
              <div class="name"><Given text={route.label} /></div> <div class="tag on">{route.bound ? "[BOUND]" : "[SYSTEM]"}</div>
            </div>
          )}
        </For>
      </div>
      <div class="grow" />
      <Show when={limit() !== 0}>
        <div>limit {formatRate(limit())}</div>
      </Show>
      <div>
        browser{" "}
        <Show when={port() !== null} fallback={<span class="tag">[OFF]</span>}>
          <span class="tag on">[:{port()}]</span>
        </Show>
      </div>
      <div class="dim">v{__KELP_VERSION__}</div>
    </footer>
  );
}
