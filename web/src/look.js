// The look's preferences: theme, accent and reduced motion, kept in local
// storage and nowhere else. theme-init.js has already applied them to the
// document before the first paint; this reads them once into page state and
// owns every later change.
import { createSignal } from "solid-js";
import { bumpRedraw } from "./store.js";

export const ACCENTS = ["cyan", "orange", "green", "pink", "amber"];

export function readPref(key, fallback) {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

export function writePref(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused: the look still changes, it is just not kept.
  }
}

const storedAccent = readPref("kelp.accent", "cyan");
const [currentTheme, setCurrentTheme] = createSignal(readPref("kelp.theme", "dark") === "light" ? "light" : "dark");
const [currentAccent, setCurrentAccent] = createSignal(ACCENTS.includes(storedAccent) ? storedAccent : "cyan");
const [reducedMotion, setReducedMotionState] = createSignal(readPref("kelp.motion", "") === "reduced");

export { currentTheme, currentAccent, reducedMotion };

const root = () => document.documentElement;

// Canvases read their colours from the style sheet, so a theme or accent
// change makes them redraw.
export function setTheme(theme) {
  root().setAttribute("data-theme", theme);
  writePref("kelp.theme", theme);
  setCurrentTheme(theme);
  bumpRedraw();
}

export function setAccent(accent) {
  root().setAttribute("data-accent", accent);
  writePref("kelp.accent", accent);
  setCurrentAccent(accent);
  bumpRedraw();
}

export function setReducedMotion(reduced) {
  if (reduced) root().setAttribute("data-motion", "reduced");
  else root().removeAttribute("data-motion");
  writePref("kelp.motion", reduced ? "reduced" : "");
  setReducedMotionState(reduced);
}
