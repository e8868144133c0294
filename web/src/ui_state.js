// What the page itself decides: which row is selected, whether the setup
// drawer is open, the message line, the removal question standing. Kept apart from the copy of the native
// side's state in store.js, which only events and answers change.
import { createStore } from "solid-js/store";

const [ui, setUi] = createStore({
  selectedId: null,
  setupOpen: false,
  currentMessage: null,
  // {id, since, until, text} on the page's clock while the panel asks
  // whether the item's progress may go (removal.js), else null.
  removalAsk: null,
  // Where the selected item stood when it went (its index in the list),
  // while nothing has been selected since; else null. The page then selects
  // nothing on its own: a press repeated where the last one acted, at any
  // pace, must find nothing to act on, and only the person picks the next
  // item.
  selectionGap: null,
});

export { ui, setUi };

// The selection outlives the window: the next start selects the same item
// again (reloadList). Written at each change, so that a program that is
// killed keeps it too.
const SELECTED_KEY = "kelp.selected";

function storedSelection() {
  try {
    const id = Number(globalThis.localStorage?.getItem(SELECTED_KEY) ?? NaN);
    return Number.isSafeInteger(id) ? id : null;
  } catch {
    return null;
  }
}

// Read before anything is selected: an item's event that comes before the
// list would select it, and overwrite what the last window left.
const selectedBefore = storedSelection();

// The id selected when the page last went away, or null.
export function rememberedSelection() {
  return selectedBefore;
}

// Whether the page may select an item on its own (the first of a list that
// loads, a new one in a list without a selection).
export function mayAutoSelect() {
  return ui.selectedId === null && ui.selectionGap === null;
}

// The selected item, at `index` in the list, went.
export function dropSelection(index) {
  select(null);
  setUi("selectionGap", index);
}

export function select(id) {
  // The question is about the item it was put for, and only while it shows.
  if (ui.removalAsk && ui.removalAsk.id !== id) dropRemovalAsk();
  setUi({ selectedId: id, selectionGap: null });
  try {
    if (id === null) globalThis.localStorage?.removeItem(SELECTED_KEY);
    else globalThis.localStorage?.setItem(SELECTED_KEY, String(id));
  } catch {
    // Storage refused: the selection is just not kept.
  }
}

let askTimer = null;

function standUntil(ask, ms) {
  clearTimeout(askTimer);
  askTimer = setTimeout(dropRemovalAsk, ms);
  setUi("removalAsk", ask);
}

// Puts the removal question for item `id` at `now`, standing `ms`; `text`:
// what the message line says of it while it stands.
export function askRemoval(id, now, ms, text = null) {
  standUntil({ id, since: now, until: now + ms, text }, ms);
}

// The question for `id`, if it stands, stands `ms` from `now` on.
export function holdRemovalAsk(id, now, ms) {
  if (ui.removalAsk?.id === id) standUntil({ ...ui.removalAsk, until: now + ms }, ms);
}

export function dropRemovalAsk() {
  clearTimeout(askTimer);
  askTimer = null;
  const text = ui.removalAsk?.text;
  setUi("removalAsk", null);
  if (text) clearMessage(text);
}

// What had the focus when the drawer opened, for it to go back to.
let setupOpener = null;

// `opener`: what opened the drawer, when not what holds the focus (a button
// that a click does not focus).
export function openSetup(opener = globalThis.document?.activeElement ?? null) {
  setupOpener = opener;
  setUi("setupOpen", true);
}

export function setupOpenedFrom() {
  return setupOpener;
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
