// Removing a download that is not finished throws its bytes away with it
// (the part file and its journal go). Such a removal asks first: a question
// naming the download and what goes comes up in the panel's footer, above its
// buttons (so never under the pointer that raised it), and only a press on
// the question itself takes it. Another press of remove, by the same pointer
// or key, can only keep the question standing.
import { client } from "./commands.js";
import { formatBytes, hostOf, isolated, visibleText } from "./format.js";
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

// The question as the message line says it, the name isolated (a name in a
// right-to-left script would otherwise take the "?" into its own run); and
// as it is named to assistive technology, which takes no marks.
export function askText(item) {
  return `Delete ${formatBytes(item.done)} of progress of ${isolated(shownName(item))}?`;
}

export function askLabel(item) {
  return `Delete ${formatBytes(item.done)} of progress of ${shownName(item)}?`;
}

// What a press of remove does with `item`, given the question standing
// (`ask`: {id, since, until} on the page's clock, or null) at `now`:
// "remove"; "ask" (put the question); or "keep" (the question stands: any
// press but one on the question itself). `onQuestion`: the press is on the
// question.
export function removalStep(item, ask, now, onQuestion) {
  if (!progressAtStake(item)) return "remove";
  const standing = ask !== null && ask !== undefined && ask.id === item.id && now <= ask.until;
  if (!standing) return "ask";
  return onQuestion ? "remove" : "keep";
}

// A press of remove on `item` at `now` (the page's clock). Returns the step
// taken.
export function pressRemove(item, onQuestion, now = performance.now()) {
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
  client.remove(item.id, false).catch(() => {});
  return step;
}
