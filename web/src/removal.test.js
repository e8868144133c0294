import { describe, expect, it } from "vitest";
import { ASK_MS, askLabel, askText, progressAtStake, removalStep } from "./removal.js";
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

  it("says what goes, and of which download, the name isolated where the message line says it", () => {
    const big = itemView(1, "running", { done: 934 * MiB, file_name: "big.iso" });
    expect(askLabel(big)).toBe("Delete 934 MiB of progress of big.iso?");
    expect(askText(big)).toBe("Delete 934 MiB of progress of \u2068big.iso\u2069?");
    const unnamed = itemView(1, "running", { done: 1, file_name: "", urls: ["https://cdn.example.org/x?y"] });
    expect(askLabel(unnamed)).toBe("Delete 1 B of progress of cdn.example.org?");
  });

  const item = itemView(7, "running", { done: 3 * MiB });
  const ask = { id: 7, since: 10000, until: 10000 + ASK_MS };
  it.each([
    ["a press on the question, as soon as it came up", "remove", ask, 10000, true],
    ["the remove button or Delete again, at any pace", "keep", ask, 10000 + ASK_MS, false],
    ["a press once the question has turned back", "ask", ask, 10000 + ASK_MS + 1, true],
    ["a press while another item's question stands", "ask", { ...ask, id: 8 }, 12000, true],
  ])("%s: %s", (_, step, standing, now, onQuestion) => {
    expect(removalStep(item, standing, now, onQuestion)).toBe(step);
  });
});
