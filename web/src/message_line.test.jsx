import { render } from "solid-js/web";
import { describe, expect, it } from "vitest";
import CommandBar from "./CommandBar.jsx";
import { isolated } from "./format.js";
import { showMessage } from "./ui_state.js";

describe("the message line", () => {
  it("shows each message whole, its given texts in <bdi> and no isolation marks", () => {
    const div = document.createElement("div");
    const dispose = render(() => <CommandBar />, div);
    const out = div.querySelector("output");
    for (const [text, html] of [
      ["Speed limit off.", "Speed limit off."],
      [`Not a link or a command: “${isolated("x")}”. Type help.`, "Not a link or a command: “<bdi>x</bdi>”. Type help."],
      [`${isolated("a")} and ${isolated("b")}`, "<bdi>a</bdi> and <bdi>b</bdi>"],
      ["Added 2 downloads.", "Added 2 downloads."],
    ]) {
      showMessage(text);
      expect(out.innerHTML).toBe(html);
    }
    dispose();
  });
});
