// A text from the native side or the user where the page shows it among its
// own: in a <bdi>, so that its letters cannot reorder what stands around it,
// with its bidirectional controls made visible.
import { visibleText } from "./format.js";

export default function Given(props) {
  return <bdi>{visibleText(props.text)}</bdi>;
}
