import { describe, expect, it } from "vitest";
import {
  cutMiddle,
  fitParts,
  joinParts,
  fitText,
  formatBytes,
  formatEta,
  formatPercent,
  formatRate,
  hostOf,
  niceScale,
  parseRate,
  percentDone,
  phaseText,
  routeColour,
  splitRate,
  stateTag,
  verdictShort,
  verdictText,
  visibleText,
} from "./format.js";

const KiB = 1024;
const MiB = 1024 * KiB;
const TiB = 1024 * 1024 * MiB;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [99.95 * KiB, "100.0 KiB"],
    [100 * KiB, "100 KiB"],
    [MiB - 1, "1024 KiB"],
    [10 * MiB, "10.0 MiB"],
    [2048 * TiB, "2048 TiB"],
    [null, "—"],
    [undefined, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    ["12", "—"],
  ])("%s gives %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("formatRate and splitRate", () => {
  it.each([
    [0, "0 B/s"],
    [0.5, "0 B/s"],
    [null, "0 B/s"],
    [NaN, "0 B/s"],
    [-5, "0 B/s"],
    [1, "1 B/s"],
    [1536, "1.5 KiB/s"],
  ])("formatRate(%s) is %s", (rate, text) => {
    expect(formatRate(rate)).toBe(text);
  });

  it("cuts at the first blank", () => {
    expect(splitRate(1.5 * MiB)).toEqual(["1.5", "MiB/s"]);
    expect(splitRate(0)).toEqual(["0", "B/s"]);
  });
});

describe("formatEta", () => {
  it.each([
    [42, "42s"],
    [59.4, "59s"],
    [59.5, "1m 00s"],
    [185, "3m 05s"],
    [3599.4, "59m 59s"],
    [3600, "1h 00m"],
    [7620, "2h 07m"],
    [27 * 3600, "27h 00m"],
    [-3, "0s"],
    [null, "—"],
    [Infinity, "—"],
  ])("%s s reads %s", (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});

describe("percentDone and its text", () => {
  it.each([
    [{ status: "completed", size: null, done: 0 }, 100, "100%"],
    [{ status: "completed", size: 10, done: 3 }, 100, "100%"],
    [{ status: "running", size: null, done: 5 }, null, "—"],
    [{ status: "running", size: 0, done: 5 }, null, "—"],
    [{ status: "running", size: 1000, done: 427 }, 42.7, "42.7%"],
    [{ status: "running", size: 10000, done: 9995 }, 99.95, "100.0%"],
    [{ status: "running", size: 10000, done: 9999 }, 99.99, "100.0%"],
    [{ status: "running", size: 10, done: 10 }, 100, "100%"],
    [{ status: "failed", size: 10, done: 20 }, 100, "100%"],
  ])("%j gives %s (%s)", (item, percent, text) => {
    const p = percentDone(item);
    if (percent === null) expect(p).toBeNull();
    else expect(p).toBeCloseTo(percent, 9);
    expect(formatPercent(p)).toBe(text);
  });
});

describe("parseRate", () => {
  it.each([
    ["off", 0],
    ["  OFF ", 0],
    ["none", 0],
    ["0", 0],
    ["0k", 0],
    ["0.1", 0],
    ["750", 750],
    ["750b", 750],
    ["500k", 500 * 1024],
    ["500 KB", 500 * 1024],
    ["2m", 2097152],
    ["2MiB/s", 2097152],
    ["2 MiB/s", 2097152],
    ["2 mb", 2097152],
    ["1.5m", 1572864],
    ["1g", 1073741824],
    ["-1", null],
    [".5m", null],
    ["1,5m", null],
    ["1.m", null],
    ["2 m b", null],
    ["2m b", null],
    ["5 kbps", null],
    ["2t", null],
    ["abc", null],
    ["", null],
  ])("%j gives %s", (text, rate) => {
    expect(parseRate(text)).toBe(rate);
  });
});

describe("hostOf", () => {
  it.each([
    ["https://Example.COM/a/b", "example.com"],
    ["https://example.com:443/x", "example.com"],
    ["http://example.com:80/x", "example.com"],
    ["http://example.com:8080/x", "example.com:8080"],
    ["HTTP://[::1]:81/", "[::1]:81"],
    ["not a link", ""],
    ["", ""],
    [null, ""],
  ])("%j has host %j", (link, host) => {
    expect(hostOf(link)).toBe(host);
  });
});

describe("niceScale", () => {
  it.each([
    [0, 1024],
    [-5, 1024],
    [1, 1],
    [1024, 1024],
    [1500, 2048],
    [918 * KiB, MiB],
    [3 * MiB * 1.08, 5 * MiB],
    [801 * MiB, 1024 * MiB],
  ])("%s tops at %s", (top, scale) => {
    expect(niceScale(top)).toBe(scale);
  });
});

describe("fitText", () => {
  // One unit of width per character.
  const ctx = { measureText: (text) => ({ width: Array.from(text).length }) };
  it.each([
    ["abcdef", 6, "abcdef"],
    ["abcdef", 5, "abcd…"],
    ["abcdef", 1, "a…"],
    ["ab", 0, "a…"],
  ])("%j in %s is %j", (text, width, fitted) => {
    expect(fitText(ctx, text, width)).toBe(fitted);
  });
});

describe("cutMiddle", () => {
  const chars = (text) => Array.from(text).length;
  it.each([
    ["2.8 MiB / 64.0 MiB", 18, "2.8 MiB / 64.0 MiB"],
    // No blank either side of the cut.
    ["2.8 MiB / 64.0 MiB", 17, "2.8 MiB…64.0 MiB"],
    ["2.8 MiB / 64.0 MiB", 12, "2.8 M….0 MiB"],
    ["/home/user/Downloads/isos", 14, "/home/…ds/isos"],
    ["abcdef", 3, "a…f"],
    ["abcdef", 2, "…f"],
    ["abcdef", 0, "…"],
    // Whole characters: an astral one is never split.
    ["ab😀cd😀ef", 6, "ab…😀ef"],
  ])("%j in %s is %j", (text, width, fitted) => {
    expect(cutMiddle(text, width, chars)).toBe(fitted);
  });

  it("fits characters of different widths", () => {
    const wide = (text) => Array.from(text).reduce((sum, c) => sum + (c === "W" ? 3 : 1), 0);
    expect(cutMiddle("WWWWabcdef", 8, wide)).toBe("W…ef");
    expect(cutMiddle("WWWWabcdef", 9, wide)).toBe("WW…ef");
  });
});

describe("fitParts", () => {
  const chars = (text) => Array.from(text).length;
  // The list's small line of a download with mirrors, and the Done line.
  const row = (host, sources) => [
    { text: host, cut: true, yields: 0 },
    { text: sources, sep: " · ", yields: 1 },
    { text: "505 MiB", sep: " · " },
    { text: "3.0 GiB", sep: " / ", yields: 2 },
  ];
  const done = [{ text: "2.0 MiB" }, { text: "2.0 MiB", sep: " / ", yields: 0 }];
  it.each([
    [row("10.149.0.1:8080", "3 sources"), 99, "10.149.0.1:8080 · 3 sources · 505 MiB / 3.0 GiB"],
    // The host is cut at its end first, never the sizes.
    [row("10.149.0.1:8080", "3 sources"), 44, "10.149.0.1:… · 3 sources · 505 MiB / 3.0 GiB"],
    [row("10.149.0.1:8080", "3 sources"), 37, "10.1… · 3 sources · 505 MiB / 3.0 GiB"],
    // Too short for four of its characters: the host goes whole, then the sources.
    [row("10.149.0.1:8080", "3 sources"), 36, "3 sources · 505 MiB / 3.0 GiB"],
    [row("10.149.0.1:8080", "3 sources"), 28, "505 MiB / 3.0 GiB"],
    [row("10.149.0.1:8080", "3 sources"), 16, "505 MiB"],
    // What never yields stays whole even when it does not fit.
    [row("10.149.0.1:8080", "3 sources"), 3, "505 MiB"],
    // An empty part takes no separator with it.
    [row("", ""), 17, "505 MiB / 3.0 GiB"],
    [row("example.org", ""), 25, "exam… · 505 MiB / 3.0 GiB"],
    [done, 17, "2.0 MiB / 2.0 MiB"],
    [done, 16, "2.0 MiB"],
  ])("%j in %s is %j", (parts, width, fitted) => {
    expect(fitParts(parts, width, chars)).toBe(fitted);
  });

  it("joins what it shows as the whole line reads", () => {
    expect(joinParts(row("h", ""))).toBe("h · 505 MiB / 3.0 GiB");
  });
});

describe("text tables", () => {
  it("gives the words, and nothing for unknown ones", () => {
    expect(["queued", "running", "paused", "completed", "failed"].map(stateTag)).toEqual([
      "WAIT",
      "RUN",
      "HOLD",
      "DONE",
      "FAIL",
    ]);
    expect(verdictText("disk")).toBe("The disk cannot write faster");
    expect(verdictShort("server_per_connection")).toBe("server, per link");
    for (const unknown of ["", "constructor", "toString", "fast", undefined]) {
      expect(verdictText(unknown)).toBe("");
      expect(verdictShort(unknown)).toBe("");
      expect(stateTag(unknown)).toBe("");
    }
    expect(phaseText("waiting_for_network")).toBe("waiting for network");
  });

  it("cycles the route colours", () => {
    expect([0, 1, 5, 6, 13].map(routeColour)).toEqual(["--s1", "--s2", "--s6", "--s1", "--s2"]);
  });
});

describe("visibleText", () => {
  it.each([
    ["invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"],
    // Every embedding, override, isolate and mark.
    ["a\u202Ab\u202Bc\u202Cd\u202De", "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe"],
    ["\u2066\u2067\u2068\u2069", "\uFFFD\uFFFD\uFFFD\uFFFD"],
    ["\u200E\u200F\u061C", "\uFFFD\uFFFD\uFFFD"],
    // Right-to-left letters are text, not controls.
    ["\u05E9\u05DC\u05D5\u05DD.iso", "\u05E9\u05DC\u05D5\u05DD.iso"],
    ["plain name.bin", "plain name.bin"],
    [null, ""],
    [undefined, ""],
    [42, "42"],
  ])("%j shows as %j", (text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });
});
