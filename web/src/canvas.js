// What the canvases share: colours from the style sheet, sharp sizing, and at
// most one redraw per animation frame per canvas.
import { createEffect, on, onCleanup } from "solid-js";
import { store } from "./store.js";

const colours = new Map();
let coloursKey = null;

// The computed value of a custom property, read once per theme and accent.
export function styleColour(name) {
  const root = document.documentElement;
  const key = `${root.getAttribute("data-theme")}|${root.getAttribute("data-accent")}`;
  if (key !== coloursKey) {
    colours.clear();
    coloursKey = key;
  }
  let value = colours.get(name);
  if (value === undefined) {
    value = getComputedStyle(root).getPropertyValue(name).trim();
    colours.set(name, value);
  }
  return value;
}

export function monoFont(px, weight = 400) {
  return `${weight} ${px}px ${styleColour("--mono")}`;
}

// Prepares a canvas for one frame. Draws in CSS pixels at the device pixel
// ratio, capped at 2; the backing store changes only when the box or the
// ratio does. Nothing to draw (null) for a box under 2 px or without a context.
export function fitCanvas(canvas) {
  const box = canvas.getBoundingClientRect();
  if (box.width < 2 || box.height < 2) return null;
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  const w = Math.round(box.width * ratio);
  const h = Math.round(box.height * ratio);
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, box.width, box.height);
  return { ctx, width: box.width, height: box.height };
}

// Keeps at most one frame pending for `canvas`; the frame runs `draw`.
// Requests come from redrawTick, from size changes and from the web fonts
// arriving (text drawn before them stays in the fallback face, and a finished
// download gets no more ticks). Answers the request function, for the view's
// own triggers.
export function redrawOnChange(canvas, draw) {
  let frame = 0;
  const request = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      draw();
    });
  };
  createEffect(on(() => store.redrawTick, request));
  const observer = new ResizeObserver(request);
  observer.observe(canvas);
  const fonts = document.fonts;
  fonts?.addEventListener?.("loadingdone", request);
  onCleanup(() => {
    observer.disconnect();
    fonts?.removeEventListener?.("loadingdone", request);
    if (frame) cancelAnimationFrame(frame);
    frame = 0;
  });
  return request;
}
