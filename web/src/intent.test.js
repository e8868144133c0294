import { beforeEach, describe, expect, it, vi } from "vitest";
import { SETTLE_MS } from "./detail.js";
import { clickAimed, resetIntent, watchIntent } from "./intent.js";

// Events with the time stamps given, on a target of their own.
const target = new EventTarget();
watchIntent(target);
function send(type, at, fields = {}) {
  const event = new Event(type);
  Object.assign(event, fields);
  Object.defineProperty(event, "timeStamp", { value: at });
  vi.spyOn(performance, "now").mockReturnValue(at);
  target.dispatchEvent(event);
}
// A click at `at`, made by the pointer where it is (a press first), or not.
let pointer = { clientX: 10, clientY: 10 };
function click(at, byPointer) {
  if (byPointer) send("pointerdown", at, pointer);
  send("click", at);
  return clickAimed({ timeStamp: at }, SINCE);
}

// The button has meant what it means since SINCE; the pointer has been at
// (10, 10) from before it.
const SINCE = 10000;
const LATE = SINCE + SETTLE_MS + 500;

describe("a press aimed at what the page shows now", () => {
  beforeEach(() => {
    resetIntent();
    pointer = { clientX: 10, clientY: 10 };
    send("pointermove", SINCE - 3000, pointer);
  });

  it.each([
    ["a click under a pointer that has not moved, however late", [], LATE, false],
    ["one after the pointer moved", [["pointermove", SINCE + 100, { clientX: 12, clientY: 10 }]], LATE, true],
    ["one after the pointer moved, too soon", [["pointermove", SINCE + 100, { clientX: 12, clientY: 10 }]], SINCE + 300, false],
    ["one after the page moved under a still pointer", [["pointermove", SINCE + 100, { clientX: 10, clientY: 10 }]], LATE, false],
    ["one after the pointer moved only before the change", [["pointermove", SINCE - 5, { clientX: 40, clientY: 10 }]], LATE, false],
  ])("%s: %s", (_, before, at, aimed) => {
    for (const [type, when, fields] of before) {
      send(type, when, fields);
      pointer = { clientX: fields.clientX, clientY: fields.clientY };
    }
    expect(click(at, true)).toBe(aimed);
  });

  // The click a key makes comes while the key is down (Enter) or right at
  // its keyup (Space), before the next task.
  it.each([
    ["Enter pressed after the change", [["keydown", LATE, { key: "Enter", repeat: false }]], true],
    ["Enter held down from before it", [["keydown", LATE, { key: "Enter", repeat: true }]], false],
    ["Space pressed before it and let go after", [["keydown", SINCE - 50, { key: " " }], ["keyup", LATE, {}]], false],
    ["Space pressed and let go after it", [["keydown", LATE - 80, { key: " " }], ["keyup", LATE, {}]], true],
  ])("a key's click, %s: %s", (_, before, aimed) => {
    for (const [type, when, fields] of before) send(type, when, fields);
    expect(click(LATE, false)).toBe(aimed);
  });

  it("a press made by assistive technology, with no key down, needs only the moment", async () => {
    send("keydown", SINCE - 50, { key: "Tab" });
    send("keyup", SINCE - 40);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(click(SINCE + SETTLE_MS - 1, false)).toBe(false);
    expect(click(LATE, false)).toBe(true);
  });
});
