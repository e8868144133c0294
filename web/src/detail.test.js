import { describe, expect, it } from "vitest";
import { labelLine, notesOf, primaryAction, stats } from "./detail.js";
import { itemView, snapshot } from "./testing/fake_native.js";
import { joinParts } from "./format.js";

const MiB = 1048576;
const values = (item) => stats(item).map((s) => [s.value, joinParts(s.sub)]);

describe("detail panel texts", () => {
  it.each([
    [1, "running", "downloading", "01 · RUN"],
    [9, "queued", null, "09 · WAIT"],
    [10, "running", "waiting_for_network", "10 · RUN · waiting for network"],
    [123, "failed", null, "123 · FAIL"],
  ])("item %i %s in phase %s is labelled %j", (position, status, phase, label) => {
    const snap = phase ? { ...snapshot(0), phase } : null;
    expect(labelLine(position, itemView(1, status, { snapshot: snap }))).toBe(label);
  });

  it.each([
    {
      name: "running with an unknown size",
      item: itemView(1, "running", { size: null, done: 2 * MiB, snapshot: { ...snapshot(1.5 * MiB), eta_secs: null, sources: 1 } }),
      stats: [["—", "2.0 MiB / —"], ["1.5 MiB/s", "— left"], ["1", "1 source"]],
    },
    {
      name: "completed with an unknown size",
      item: itemView(1, "completed", { size: null, done: 5 }),
      stats: [["100.0%", "5 B / —"], ["—", "— left"], ["0", "1 source"]],
    },
    {
      name: "paused with a snapshot left over",
      item: itemView(1, "paused", { size: 1000, done: 999.5, snapshot: { ...snapshot(800), connections: 3, sources: 2 } }),
      stats: [["100.0%", "1000 B / 1000 B"], ["—", "10s left"], ["3", "2 sources"]],
    },
    {
      name: "a link and two mirrors without a snapshot",
      item: itemView(1, "queued", { urls: ["https://a/x", "https://b/x", "https://c/x"], size: 4000, done: 1000 }),
      stats: [["25.0%", "1000 B / 3.9 KiB"], ["—", "— left"], ["0", "3 sources"]],
    },
  ])("$name", ({ item, stats }) => {
    expect(values(item)).toEqual(stats);
  });

  it("puts the shared-uplink note first, then the resume note, then the download's own", () => {
    const snap = { ...snapshot(0), shared_uplink: true, resumable: false, notes: ["one", "two"] };
    expect(notesOf(snap)).toEqual([
      "These networks reach the internet through the same router, so adding them up cannot go faster than one of them.",
      "This server cannot resume. If the download is interrupted it starts again from the beginning.",
      // The download's own, isolated from the full stop after them.
      "\u2068one\u2069.",
      "\u2068two\u2069.",
    ]);
    expect(notesOf({ ...snap, shared_uplink: false, resumable: true, notes: [] })).toEqual([]);
  });

  it.each([
    ["running", "Pause"],
    ["queued", "Pause"],
    ["paused", "Resume"],
    ["failed", "Try again"],
    ["completed", "Show in folder"],
  ])("a %s item offers %j", (status, text) => {
    expect(primaryAction(status)).toBe(text);
  });
});
