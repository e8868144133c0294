// A one-line text that, when its box is too narrow, is cut in its middle
// rather than at its end; or, given `parts` instead of `text`, a line of parts
// that give way as fitParts says. The box's width must not follow the text (a
// grid or flex track, or `contain: inline-size`): the text is fitted to the box.
import { createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { Dynamic } from "solid-js/web";
import { cutMiddle, fitParts, joinParts } from "./format.js";

const [fontsTick, setFontsTick] = createSignal(0);
if (typeof document !== "undefined" && document.fonts) {
  // A font that arrives after the first fitting changes every width.
  document.fonts.addEventListener?.("loadingdone", () => setFontsTick((n) => n + 1));
}

// Widths from a canvas in the box's font (in WebKitGTK and Chromium they
// match the laid-out text's); no layout is forced.
let measurer = null;

function textWidth(style) {
  measurer ??= document.createElement("canvas").getContext("2d");
  measurer.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return (text) => measurer.measureText(text).width;
}

export default function CutText(props) {
  let box;
  const [width, setWidth] = createSignal(null);
  onMount(() => {
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => setWidth(entries[entries.length - 1].contentRect.width));
    observer.observe(box);
    onCleanup(() => observer.disconnect());
  });
  const text = () => (props.parts ? joinParts(props.parts) : (props.text ?? ""));
  const shown = createMemo(() => {
    fontsTick();
    const room = width();
    if (room === null || room <= 0) return text();
    const measure = textWidth(getComputedStyle(box));
    return props.parts ? fitParts(props.parts, room, measure) : cutMiddle(text(), room, measure);
  });
  // Copying a cut text copies all of it.
  const onCopy = (event) => {
    if (shown() === text() || !event.clipboardData) return;
    event.clipboardData.setData("text/plain", text());
    event.preventDefault();
  };
  return (
    <Dynamic
      component={props.as ?? "span"}
      ref={box}
      class={props.class}
      title={props.title ?? (shown() === text() ? undefined : text())}
      onCopy={onCopy}
    >
      {shown()}
    </Dynamic>
  );
}
