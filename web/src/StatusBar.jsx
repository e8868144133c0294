import { For, Show } from "solid-js";
import { formatRate } from "./format.js";
import Given from "./Given.jsx";
import { store } from "./store.js";

export default function StatusBar() {
  const limit = () => store.currentSettings?.speed_limit ?? 0;
  const port = () => store.bridgeInfo?.port ?? null;
  return (
    <footer class="status">
      <span class="lbl">Net</span>
      <span class="routes">
        <For each={store.routeList} fallback={<span class="bad">no network</span>}>
          {(route) => (
            <span class="net">
              <span class="name"><Given text={route.label} /></span> <span class="tag on">{route.bound ? "[BOUND]" : "[SYSTEM]"}</span>
            </span>
          )}
        </For>
      </span>
      <span class="grow" />
      <Show when={limit() !== 0}>
        <span>limit {formatRate(limit())}</span>
      </Show>
      <span>
        browser{" "}
        <Show when={port() !== null} fallback={<span class="tag">[OFF]</span>}>
          <span class="tag on">[:{port()}]</span>
        </Show>
      </span>
      <span class="dim">v{__KELP_VERSION__}</span>
    </footer>
  );
}
