// Removing a download that is not finished throws its bytes away with it
// (the part file and its journal go). Such a removal asks first: the panel's
// danger button turns into the question, and only a press on the button
// itself, a moment after it asked, takes it. A press that was aimed at
// something else a moment ago (a second click of a double click, a key held
// down, the next click after the list moved under the pointer) can only make
// it ask.
import { client } from "./commands.js";
import { SETTLE_MS } from "./detail.js";
import { formatBytes } from "./format.js";
import { askRemoval, dropRemovalAsk, holdRemovalAsk, ui } from "./ui_state.js";

// How long the question stands before the button turns back, counted again
// whenever the pointer or the focus comes to it.
export const ASK_MS = 5000;

export function progressAtStake(item) {
  return item.status !== "completed" && typeof item.done === "number" && item.done > 0;
}

export function askText(item) {
  return `Delete ${formatBytes(item.done)} of progress?`;
}

// What a press of remove does with `item`, given the question standing
// (`ask`: {id, since, until} on the page's clock, or null) at `now`:
// "remove"; "ask" (put the question); or "keep" (the question stands: a
// press too soon after it was put, or Delete again in the list).
// `onButton`: the press is on the question's own button, not the Delete key
// in the list.
export function removalStep(item, ask, now, onButton) {
  if (!progressAtStake(item)) return "remove";
  const standing = ask !== null && ask !== undefined && ask.id === item.id && now <= ask.until;
  if (!standing) return "ask";
  return onButton && now - ask.since >= SETTLE_MS ? "remove" : "keep";
}

// A press of remove on `item` that landed at `now` (the page's clock).
export function pressRemove(item, now, onButton) {
  const step = removalStep(item, ui.removalAsk, now, onButton);
  if (step === "ask") askRemoval(item.id, now, ASK_MS);
  if (step === "keep") holdRemovalAsk(item.id, now, ASK_MS);
  if (step !== "remove") return;
  dropRemovalAsk();
  byUser.add(item.id);
  client.remove(item.id, false).catch(() => byUser.delete(item.id));
}

// Ids the user removed whose removal has not come back yet.
const byUser = new Set();

// Whether the removal of `id` that has come back was the user's (once).
export function takeUserRemoval(id) {
  return byUser.delete(id);
}
