import { describe, expect, it } from "vitest";
import { SETTLE_MS } from "./detail.js";
import { ASK_MS, askText, progressAtStake, removalStep } from "./removal.js";
import { itemView } from "./testing/fake_native.js";

const MiB = 1048576;

describe("a removal that would delete progress", () => {
  it.each([
    ["running", 934 * MiB, true],
    ["paused", 1, true],
    ["failed", 2 * MiB, true],
    ["queued", 5 * MiB, true],
    ["running", 0, false],
    ["queued", null, false],
    ["completed", 64 * MiB, false],
  ])("a %s item with %s bytes done asks first: %s", (status, done, asks) => {
    const item = itemView(1, status, { done });
    expect(progressAtStake(item)).toBe(asks);
    expect(removalStep(item, null, 1000, true)).toBe(asks ? "ask" : "remove");
  });

  it("says what goes", () => {
    expect(askText(itemView(1, "running", { done: 934 * MiB }))).toBe("Delete 934 MiB of progress?");
  });

  const item = itemView(7, "running", { done: 3 * MiB });
  const ask = { id: 7, since: 10000, until: 10000 + ASK_MS };
  it.each([
    ["a press on the button a moment after it asked", "remove", ask, 10000 + SETTLE_MS, true],
    ["the second click of a double click", "keep", ask, 10000 + SETTLE_MS - 1, true],
    ["Delete again in the list", "keep", ask, 12000, false],
    ["a press once the question has turned back", "ask", ask, 10000 + ASK_MS + 1, true],
    ["a press while another item's question stands", "ask", { ...ask, id: 8 }, 12000, true],
  ])("%s: %s", (_, step, standing, now, onButton) => {
    expect(removalStep(item, standing, now, onButton)).toBe(step);
  });
});
