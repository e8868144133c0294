// A text from the native side or the user where the page shows it among its
// own: in a <bdi>, so that its letters cannot reorder what stands around it,
// with its bidirectional controls made visible.
import { For } from "solid-js";
import { visibleText } from "./format.js";

export default function Given(props) {
  return <bdi>{visibleText(props.text)}</bdi>;
}

// A sentence of the page's own into which isolated() (format.js) set given
// texts: each isolated text in a <bdi> in place of its marks, so that the
// marks never reach what assistive technology reads or a copy takes.
export function Sentence(props) {
  // The given texts are the odd parts; they hold no marks of their own.
  // Parts made anew for each text, so that no node keeps an old one's words.
  const parts = () =>
    String(props.text ?? "")
      .split(/\u2068([^\u2068\u2069]*)\u2069/)
      .map((text, k) => ({ text, given: k % 2 === 1 }));
  return <For each={parts()}>{(part) => (part.given ? <bdi>{part.text}</bdi> : part.text)}</For>;
}
