import { describe, expect, it } from "vitest";
import { rowName, spokenEta } from "./spoken.js";
import { itemView, snapshot } from "./testing/fake_native.js";

const MiB = 1048576;

describe("what a screen reader reads", () => {
  it.each([
    [null, null],
    [0, "0 s"],
    [45.4, "45 s"],
    [557, "9 min 17 s"],
    [3600, "1 h 0 min"],
    [7530, "2 h 5 min"],
  ])("%j seconds left reads %j", (seconds, words) => {
    expect(spokenEta(seconds)).toBe(words);
  });

  it.each([
    [
      "a running row",
      itemView(1, "running", { file_name: "big.iso", size: 100 * MiB, done: 42 * MiB, snapshot: { ...snapshot(1.1 * MiB), eta_secs: 557 } }),
      "big.iso, 42.0 %, 1.1 MiB/s, 9 min 17 s left, running",
    ],
    [
      "a running row without a snapshot or an estimate",
      itemView(1, "running", { file_name: "big.iso", size: null, done: 2 * MiB }),
      "big.iso, 2.0 MiB done, 0 B/s, running",
    ],
    [
      "a failed row, with its reason",
      itemView(2, "failed", { file_name: "", urls: ["https://cdn.example.org/a"], error: "server answered 404" }),
      "cdn.example.org, 0.0 %, failed: server answered 404",
    ],
    ["a finished row", itemView(3, "completed", { file_name: "a.bin" }), "a.bin, 100 %, done"],
    ["a waiting row", itemView(4, "queued", { file_name: "b.bin", done: 500 }), "b.bin, 50.0 %, waiting"],
    ["a paused row", itemView(5, "paused", { file_name: "c.bin" }), "c.bin, 0.0 %, paused"],
  ])("%s reads %j", (_, item, name) => {
    expect(rowName(item)).toBe(name);
  });
});
