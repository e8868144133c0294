// Removing a download that is not finished throws its bytes away with it
// (the part file and its journal go). Such a removal asks first: a question
// naming the download and what goes comes up in the panel's footer, above its
// buttons (so never under the pointer that raised it), and only a press on
// the question itself takes it. Another press of remove, by the same pointer
// or key, can only keep the question standing.
import { client } from "./commands.js";
import { SETTLE_MS } from "./detail.js";
import { formatBytes, hostOf, visibleText } from "./format.js";
import { askRemoval, dropRemovalAsk, holdRemovalAsk, showMessage, ui } from "./ui_state.js";

// How long the question stands before it goes, counted again whenever the
// pointer or the focus comes to it.
export const ASK_MS = 5000;

export function progressAtStake(item) {
  return item.status !== "completed" && typeof item.done === "number" && item.done > 0;
}

// Which download, as the list shows it.
export function shownName(item) {
  return visibleText(item.file_name || hostOf(item.urls?.[0]));
}

export function askText(item) {
  return `Delete ${formatBytes(item.done)} of progress of ${shownName(item)}?`;
}

// What a press of remove does with `item`, given the question standing
// (`ask`: {id, since, until} on the page's clock, or null) at `now`:
// "remove"; "ask" (put the question); or "keep" (the question stands: any
// press but one on the question itself, or one too soon after it came up).
// `onQuestion`: the press is on the question.
export function removalStep(item, ask, now, onQuestion) {
  if (!progressAtStake(item)) return "remove";
  const standing = ask !== null && ask !== undefined && ask.id === item.id && now <= ask.until;
  if (!standing) return "ask";
  return onQuestion && now - ask.since >= SETTLE_MS ? "remove" : "keep";
}

// A press of remove on `item` that landed at `now` (the page's clock);
// `key`: the key it was made with, null for a pointer. Returns the step taken.
export function pressRemove(item, now, onQuestion, key = null) {
  const step = removalStep(item, ui.removalAsk, now, onQuestion);
  if (step === "ask") {
    const text = askText(item);
    askRemoval(item.id, now, ASK_MS, text);
    // Where the focus is not on it, this is how it is heard.
    showMessage(text, true);
  }
  if (step === "keep") holdRemovalAsk(item.id, now, ASK_MS);
  if (step !== "remove") return step;
  dropRemovalAsk();
  byUser.set(item.id, { key });
  client.remove(item.id, false).catch(() => byUser.delete(item.id));
  return step;
}

// The user's removals that have not come back yet: id to {key}.
const byUser = new Map();

// The removal of `id` that has come back, when it was the user's (once):
// {key}, the key it was made with (null: the pointer); else undefined.
export function takeUserRemoval(id) {
  const made = byUser.get(id);
  byUser.delete(id);
  return made;
}
