import { beforeEach, describe, expect, it } from "vitest";
import { HELP_TEXT, runCommand, splitLinks } from "./command_bar.js";
import { currentTheme } from "./look.js";
import { setStore, store } from "./store.js";
import { setUi, ui } from "./ui_state.js";
import { installFakeNative, itemView, snapshot } from "./testing/fake_native.js";

const A = "https://a.example/f.iso";
const B = "http://b.example/f.iso";

describe("splitLinks", () => {
  it.each([
    ["", []],
    ["just words", []],
    [`${A} | ${B}`, [[A, B]]],
    [`${A}|${B}`, [[A, B]]],
    [`${A} ${B}`, [[A], [B]]],
    [`${A}\n${B}`, [[A], [B]]],
    [`${A}\r\n\r\n${B}\r`, [[A], [B]]],
    [`${A} | ${B} https://c.example/x`, [[A, B, "https://c.example/x"]]],
    [`get ${A} now`, [[A]]],
    ["HTTPS://UP.example/X", [["HTTPS://UP.example/X"]]],
    ["ftp://x.example/f | magnet:?xt=1", []],
    [`ftp://x.example/f | ${B}`, [[B]]],
    ["http:// | https://", []],
    [`\t${A}\t`, [[A]]],
    // "|" groups the links of its own line only.
    [`${A} | ${B}\nhttps://c.example/x`, [[A, B], ["https://c.example/x"]]],
    [`${A}\n${B} | https://c.example/x`, [[A], [B, "https://c.example/x"]]],
    // Only a line break ends a line: a link may hold any other character.
    ["https://h.example/f/n05.bin?note=a↵b", [["https://h.example/f/n05.bin?note=a↵b"]]],
    [`https://h.example/f/a↵b.bin | ${B}`, [["https://h.example/f/a↵b.bin", B]]],
    // The key that focuses the bar, typed into it, is no part of a link.
    [`/${A}`, [[A]]],
    [`//${A} | /${B}`, [[A, B]]],
    ["/not-a-link", []],
  ])("%j gives %j", (text, groups) => {
    expect(splitLinks(text)).toEqual(groups);
  });
});

describe("runCommand", () => {
  let native;
  let added;
  beforeEach(() => {
    added = [];
    native = installFakeNative({
      add: ({ new: request }) => {
        if (request.urls[0].includes("bad")) throw `${request.urls[0]}: only http and https links are supported`;
        added.push(request);
        return added.length;
      },
      pause: () => null,
      resume: () => null,
      clear_completed: () => null,
      set_settings: () => null,
    });
    setStore({ itemList: [], currentSettings: { download_dir: "/d", speed_limit: 0 } });
    setUi({ currentMessage: null, setupOpen: false });
  });

  const message = () => ui.currentMessage;
  const sent = (cmd) => native.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it.each([
    [`${A} | ${B}`, [{ urls: [A, B] }], "Added 1 download."],
    [`${A} ${B}`, [{ urls: [A] }, { urls: [B] }], "Added 2 downloads."],
    [`word ${A}`, [{ urls: [A] }], "Added 1 download."],
    [`${A}\nhttps://bad.example/x\n${B}`, [{ urls: [A] }, { urls: [B] }], "Added 2 downloads."],
    [`/${A}`, [{ urls: [A] }], "Added 1 download."],
  ])("%j adds %j", async (line, requests, text) => {
    await runCommand(line);
    expect(added).toEqual(requests);
    expect(message()).toEqual({ text, bad: false });
  });

  it("keeps the last failure when every add fails", async () => {
    await runCommand("https://bad.example/1 https://bad.example/2");
    expect(message()).toEqual({ text: "https://bad.example/2: only http and https links are supported", bad: true });
  });

  it.each([
    ["help", HELP_TEXT, false],
    ["?", HELP_TEXT, false],
    ["HELP me", HELP_TEXT, false],
    ["clear", "Cleared finished downloads from the list. The files stay.", false],
    ["LIMIT 2M", "Speed limit: 2.0 MiB/s.", false],
    ["limit 1.5m", "Speed limit: 1.5 MiB/s.", false],
    ["limit 0k", "Speed limit off.", false],
    ["limit off", "Speed limit off.", false],
    ["limit", "Use: limit 500k, limit 2m, or limit off.", true],
    ["limit 2t", "Use: limit 500k, limit 2m, or limit off.", true],
    // The line typed comes back isolated from the sentence around it.
    ["ftp://x.example/f", "Not a link or a command: “\u2068ftp://x.example/f\u2069”. Type help.", true],
    ["  Frobnicate  Now ", "Not a link or a command: “\u2068Frobnicate  Now\u2069”. Type help.", true],
    ["say \u202Eit", "Not a link or a command: “\u2068say \uFFFDit\u2069”. Type help.", true],
  ])("%j answers %j", async (line, text, bad) => {
    await runCommand(line);
    expect(message()).toEqual({ text, bad });
  });

  it("sends the limits it parsed, and confirms only what was taken", async () => {
    await runCommand("LIMIT 2M");
    await runCommand("limit 1.5m");
    await runCommand("limit 0k");
    expect(sent("set_settings").map((a) => a.settings.speed_limit)).toEqual([2097152, 1572864, 0]);

    native.handlers.set_settings = () => {
      throw "cannot use that folder: denied";
    };
    await runCommand("limit 1m");
    expect(message()).toEqual({ text: "cannot use that folder: denied", bad: true });

    setStore("currentSettings", null);
    setUi("currentMessage", null);
    await runCommand("limit 1m");
    expect(message()).toBeNull();
  });

  it("pauses and resumes by status, with the message even when nothing changes", async () => {
    await runCommand("pause all");
    expect(message()).toEqual({ text: "Paused everything.", bad: false });
    setStore("itemList", ["running", "queued", "paused", "failed", "completed"].map((s, i) => itemView(i + 1, s)));
    await runCommand("pause");
    await runCommand("resume all");
    await runCommand("start");
    expect(sent("pause")).toEqual([{ id: 1 }, { id: 2 }]);
    expect(sent("resume")).toEqual([{ id: 3 }, { id: 4 }, { id: 3 }, { id: 4 }]);
    expect(message()).toEqual({ text: "Resumed everything.", bad: false });
  });

  it("says which paused downloads start again from the beginning", async () => {
    const once = { ...snapshot(100), resumable: false };
    setStore("itemList", [
      itemView(1, "running", { snapshot: once }),
      itemView(2, "running", { snapshot: snapshot(100) }),
      itemView(3, "paused"),
    ]);
    await runCommand("pause");
    expect(message().text).toBe(
      "Paused everything. “\u2068f1.bin\u2069” cannot resume on this server: Resume starts it again from the beginning.",
    );
    setStore("itemList", 1, "snapshot", once);
    setStore("itemList", 1, "status", "queued");
    await runCommand("pause");
    expect(message().text).toBe(
      "Paused everything. 2 downloads cannot resume on their servers: Resume starts them again from the beginning.",
    );
  });

  it("shows nothing after a failed clear, and leaves the last message for an empty line", async () => {
    await runCommand("help");
    native.handlers.clear_completed = () => {
      throw "no";
    };
    await runCommand("clear");
    await runCommand("   ");
    expect(message().text).toBe(HELP_TEXT);
  });

  it("switches the theme and opens setup", async () => {
    const start = currentTheme();
    const other = start === "dark" ? "light" : "dark";
    await runCommand("theme blue");
    expect(currentTheme()).toBe(other);
    await runCommand("theme");
    expect(currentTheme()).toBe(start);
    await runCommand(`theme ${start}`);
    expect(currentTheme()).toBe(start);
    await runCommand("THEME LIGHT");
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(localStorage.getItem("kelp.theme")).toBe("light");

    await runCommand("settings");
    expect(ui.setupOpen).toBe(true);
  });
});
