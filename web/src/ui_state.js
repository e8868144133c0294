// What the page itself decides: which row is selected, whether the setup
// drawer is open, the message line. Kept apart from the copy of the native
// side's state in store.js, which only events and answers change.
import { createStore } from "solid-js/store";

const [ui, setUi] = createStore({
  selectedId: null,
  setupOpen: false,
  currentMessage: null,
});

export { ui, setUi };

export function select(id) {
  setUi("selectedId", id);
}

export function openSetup() {
  setUi("setupOpen", true);
}

export function closeSetup() {
  setUi("setupOpen", false);
}

export function showMessage(text, bad = false) {
  setUi("currentMessage", { text, bad });
}

// Takes the message down while it is still `text`; a later one stays.
export function clearMessage(text) {
  if (ui.currentMessage?.text === text) setUi("currentMessage", null);
}
