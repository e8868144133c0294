// Keeps Tab and Shift+Tab inside a dialog: from its last stop on to its
// first, and back. trapFocus is for the dialog's keydown handler.

const STOPS = "button, input, select";

export function focusFirst(container) {
  container.querySelector(STOPS)?.focus();
}

export function trapFocus(container, event) {
  // WebKitGTK names Shift+Tab (the ISO_Left_Tab key) "Unidentified"; its
  // code is still "Tab".
  if (event.key !== "Tab" && event.code !== "Tab") return;
  const stops = [...container.querySelectorAll(STOPS)].filter((el) => !el.disabled);
  const first = stops[0];
  const last = stops[stops.length - 1];
  // The container itself holds the focus after a click on its empty parts;
  // from there Tab goes on at either end.
  const held = document.activeElement === container;
  if (event.shiftKey && (held || document.activeElement === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (held || document.activeElement === last)) {
    event.preventDefault();
    first.focus();
  }
}
