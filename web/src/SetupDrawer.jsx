// The setup drawer: downloads, networks, the browser link and the look. No
// save button: each change goes out the moment it is committed, and the
// fields show what the native side stored once its settings event is back.
import { createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { subscribeEvent } from "./commands.js";
import { createFieldSync } from "./field_sync.jsx";
import { focusFirst, trapFocus } from "./focus_trap.js";
import SetupBrowser from "./SetupBrowser.jsx";
import SetupDownloads from "./SetupDownloads.jsx";
import SetupLook from "./SetupLook.jsx";
import SetupNetworks from "./SetupNetworks.jsx";
import { refreshBridge, refreshNetworks } from "./store.js";
import { closeSetup, setupOpenedFrom, ui } from "./ui_state.js";

export default function SetupDrawer() {
  let drawer;
  const { Field, sync } = createFieldSync();
  // A press that starts inside the drawer and ends on the scrim is no click
  // on the scrim.
  let pressedOnScrim = false;

  // The focus goes back to what opened the drawer, unless the user has put
  // it somewhere else behind it (Ctrl+L to the command bar).
  const opener = setupOpenedFrom();
  onCleanup(() => {
    const now = document.activeElement;
    const inside = now === null || now === document.body || drawer.contains(now);
    if (inside && opener?.isConnected) queueMicrotask(() => opener.focus());
  });

  onMount(() => {
    focusFirst(drawer);
    refreshNetworks().catch(() => {});
    refreshBridge().catch(() => {});
  });

  // The store takes the event first (it subscribed at start), then this.
  let unlisten = null;
  let gone = false;
  subscribeEvent("settings", sync).then((stop) => (gone ? stop() : (unlisten = stop)));
  onCleanup(() => {
    gone = true;
    unlisten?.();
  });

  // What the page says while the drawer is open (a field's error, above all)
  // shows in it too: the message line behind the backdrop is out of sight.
  // What it said before the drawer opened stays behind.
  const [message, setMessage] = createSignal(null);
  createEffect(
    on(
      () => (ui.currentMessage ? { ...ui.currentMessage } : null),
      (now) => setMessage(now),
      { defer: true },
    ),
  );

  const onKeyDown = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeSetup();
      return;
    }
    trapFocus(drawer, event);
  };

  return (
    <div
      class="scrim"
      onPointerDown={(event) => (pressedOnScrim = event.target === event.currentTarget)}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressedOnScrim) closeSetup();
      }}
    >
      {/* Focusable, though no Tab stop: a click on its empty parts gives it
          the focus, which would otherwise fall to the page behind. */}
      <div
        ref={drawer}
        class="drawer"
        role="dialog"
        aria-modal="true"
        aria-labelledby="setup-title"
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <header class="drawer-head">
          <h2 id="setup-title">Setup</h2>
          <button type="button" class="close" aria-label="Close setup" onClick={closeSetup}>
            ✕
          </button>
        </header>
        <output class="cmd-out drawer-out" classList={{ bad: message()?.bad === true }} aria-live="polite" hidden={!message()}>
          {message()?.text}
        </output>
        <SetupDownloads Field={Field} />
        <SetupNetworks Field={Field} />
        <SetupBrowser />
        <SetupLook />
      </div>
    </div>
  );
}
