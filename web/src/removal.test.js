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

  it("says what goes, and of which download", () => {
    expect(askText(itemView(1, "running", { done: 934 * MiB, file_name: "big.iso" }))).toBe(
      "Delete 934 MiB of progress of big.iso?",
    );
    const unnamed = itemView(1, "running", { done: 1, file_name: "", urls: ["https://cdn.example.org/x?y"] });
    expect(askText(unnamed)).toBe("Delete 1 B of progress of cdn.example.org?");
  });

  const item = itemView(7, "running", { done: 3 * MiB });
  const ask = { id: 7, since: 10000, until: 10000 + ASK_MS };
  it.each([
    ["a press on the question a moment after it came up", "remove", ask, 10000 + SETTLE_MS, true],
    ["a press on the question too soon after it came up", "keep", ask, 10000 + SETTLE_MS - 1, true],
    ["the remove button or Delete again, at any pace", "keep", ask, 10000 + ASK_MS, false],
    ["a press once the question has turned back", "ask", ask, 10000 + ASK_MS + 1, true],
    ["a press while another item's question stands", "ask", { ...ask, id: 8 }, 12000, true],
  ])("%s: %s", (_, step, standing, now, onQuestion) => {
    expect(removalStep(item, standing, now, onQuestion)).toBe(step);
  });
});
