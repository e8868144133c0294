// Whether a press was aimed at what the page shows now. The page can change
// under a pointer that stays put or a key that is pressed again (a removal
// puts the next item's buttons where the last one's were, and the focus on
// its row): a press made before the person could have seen the change, or
// one that merely repeats the press that made it, was meant for what stood
// there before. The page's clock throughout.
import { landedAt, SETTLE_MS } from "./detail.js";

let pointerAt = null; // {x, y} where the pointer was last seen
let pointerMovedAt = -Infinity;
// The key being pressed ({key, at, repeat}), from its keydown until just
// after its keyup (a button takes Space at its keyup), else null.
let keyHeld = null;
// Whether the click being dispatched follows a press of the pointer (and is
// not one a key or assistive technology made).
let pointerPressed = false;
let clickByPointer = false;

const stampOf = (event) => landedAt(event.timeStamp, performance.now());

function onPointer(event) {
  // WebKit reports a still pointer again when the page moves under it.
  if (pointerAt !== null && pointerAt.x === event.clientX && pointerAt.y === event.clientY) return;
  pointerAt = { x: event.clientX, y: event.clientY };
  pointerMovedAt = stampOf(event);
}

function onPointerDown(event) {
  onPointer(event);
  pointerPressed = true;
}

function onClick() {
  clickByPointer = pointerPressed;
  pointerPressed = false;
}

function onKeyDown(event) {
  pointerPressed = false;
  keyHeld = { key: event.key, at: stampOf(event), repeat: event.repeat };
}

function onKeyUp() {
  const held = keyHeld;
  setTimeout(() => keyHeld === held && (keyHeld = null));
}

const isActivation = (key) => key === "Enter" || key === " ";

let watching = false;

export function watchIntent(target = window) {
  if (watching) return;
  watching = true;
  target.addEventListener("pointermove", onPointer, true);
  target.addEventListener("pointerdown", onPointerDown, true);
  target.addEventListener("click", onClick, true);
  target.addEventListener("keydown", onKeyDown, true);
  target.addEventListener("keyup", onKeyUp, true);
}

// Whether a click on a button that has meant what it means now since `since`
// was aimed at it: it landed a moment after that; a pointer's click comes
// after the pointer moved; a key's after the key was pressed afresh. A click
// made for the person by assistive technology needs only the moment.
export function clickAimed(event, since) {
  if (stampOf(event) - since < SETTLE_MS) return false;
  if (clickByPointer) return pointerMovedAt > since;
  if (keyHeld !== null && isActivation(keyHeld.key)) return keyHeld.at >= since && !keyHeld.repeat;
  return true;
}

// The key that made the click being dispatched (Enter or Space on a
// button), or null.
export function keyOfClick() {
  return !clickByPointer && keyHeld !== null && isActivation(keyHeld.key) ? keyHeld.key : null;
}

// For tests: forget everything seen.
export function resetIntent() {
  pointerAt = null;
  pointerMovedAt = -Infinity;
  keyHeld = null;
  pointerPressed = false;
  clickByPointer = false;
}
