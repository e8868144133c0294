import { beforeEach, describe, expect, it } from "vitest";
import {
  clampCount,
  commitCount,
  commitNetworkLimit,
  commitSpeedLimit,
  interfaceLine,
  limitsWith,
  rateFieldText,
  readRateField,
  shownInterfaces,
  toggleNetwork,
} from "./setup.js";
import { setStore, store } from "./store.js";
import { showMessage, ui } from "./ui_state.js";
import { installFakeNative, settingsView, settle } from "./testing/fake_native.js";

describe("count fields", () => {
  it.each([
    ["", 16, null],
    ["0", 16, null],
    ["abc", 16, null],
    ["-3", 16, null],
    ["0.4", 16, null],
    ["5", 16, 5],
    ["99", 16, 16],
    ["99", 64, 64],
    ["2.5", 16, 3],
    ["2.4", 16, 2],
    ["0.6", 16, 1],
    ["16.4", 16, 16],
    ["1e3", 64, 64],
  ])("%j in 1..%i sends %s", (text, max, sent) => {
    expect(clampCount(text, max)).toBe(sent);
  });
});

describe("speed fields", () => {
  it.each([
    [0, ""],
    [2 * 1048576, "2.0 MiB"],
    [512000, "500 KiB"],
    [undefined, ""],
  ])("%j shows %j", (value, text) => {
    expect(rateFieldText(value)).toBe(text);
  });

  it.each([
    ["", 0],
    ["   ", 0],
    ["off", 0],
    ["10M", 10485760],
    [" 500k ", 512000],
    ["fast", null],
  ])("%j reads %j", (text, value) => {
    expect(readRateField(text)).toBe(value);
  });

  it("sets a network's limit, and removes its key when cleared", () => {
    const limits = { eth0: 1000, wlan0: 2000 };
    expect(limitsWith(limits, "eth0", 5)).toEqual({ eth0: 5, wlan0: 2000 });
    expect(limitsWith(limits, "usb0", 7)).toEqual({ eth0: 1000, wlan0: 2000, usb0: 7 });
    expect(limitsWith(limits, "eth0", 0)).toEqual({ wlan0: 2000 });
    expect(limits).toEqual({ eth0: 1000, wlan0: 2000 });
  });
});

describe("adapters", () => {
  it("lists those that are up and have an address, in order", () => {
    const list = [
      { name: "a", up: true, addrs: ["10.0.0.2"] },
      { name: "b", up: false, addrs: ["10.0.1.2"] },
      { name: "c", up: true, addrs: [] },
      { name: "d", up: true, addrs: ["fe80::1"] },
    ];
    expect(shownInterfaces(list).map((i) => i.name)).toEqual(["a", "d"]);
    expect(shownInterfaces([])).toEqual([]);
  });

  it.each([
    [{ medium: "ethernet", link_bps: 1e9, has_gateway: true }, "ethernet · 1000 Mbit"],
    [{ medium: "wifi", link_bps: 866700000, has_gateway: false }, "wifi · 867 Mbit · no way out"],
    [{ medium: "tunnel", link_bps: 0, has_gateway: true }, "tunnel"],
  ])("%j reads %j", (adapter, line) => {
    expect(interfaceLine(adapter)).toBe(line);
  });
});

describe("ticking networks", () => {
  let fake;
  const settings = (networks) => settingsView({ download_dir: "/d", networks });

  beforeEach(() => {
    fake = installFakeNative({
      set_settings: ({ settings }) => setStore("currentSettings", settings),
      routes: () => [],
      interfaces: () => [],
    });
  });

  it("adds names in the order ticked, drops a name ticked twice, and refreshes the networks", async () => {
    setStore("currentSettings", settings({ mode: "only", names: [] }));
    for (const name of ["wlan0", "eth0", "wlan0"]) {
      await toggleNetwork(name);
      await settle();
    }
    const sent = fake.calls.filter((c) => c.cmd === "set_settings").map((c) => c.args.settings.networks);
    expect(sent).toEqual([
      { mode: "only", names: ["wlan0"] },
      { mode: "only", names: ["wlan0", "eth0"] },
      { mode: "only", names: ["eth0"] },
    ]);
    expect(fake.calls.filter((c) => c.cmd === "routes").length).toBe(3);
    expect(store.currentSettings.networks).toEqual({ mode: "only", names: ["eth0"] });
  });

  it("starts from no names when coming from another mode", async () => {
    setStore("currentSettings", settings({ mode: "auto" }));
    await toggleNetwork("eth0");
    expect(fake.calls.find((c) => c.cmd === "set_settings").args.settings.networks).toEqual({ mode: "only", names: ["eth0"] });
  });
});

describe("a corrected limit", () => {
  let refuse;
  beforeEach(() => {
    refuse = false;
    installFakeNative({
      set_settings: ({ settings }) => {
        if (refuse) throw "the settings could not be saved";
        setStore("currentSettings", settings);
      },
      routes: () => [],
      interfaces: () => [],
    });
    setStore("currentSettings", settingsView({ download_dir: "/d" }));
  });

  it.each([
    ["the speed limit", commitSpeedLimit, "fast", "2m", "Speed limit: use a value like 500k or 2m."],
    ["a network's limit", (text) => commitNetworkLimit("eth0", text), "fast", "2m", "Network limit: use a value like 500k or 2m."],
    [
      "the downloads at the same time",
      (text) => commitCount("max_concurrent", "At the same time", text, 16),
      "0",
      "4",
      "At the same time: use a whole number from 1 to 16.",
    ],
  ])("clears the help that %s's wrong value put up, and no other message", async (_, commit, wrong, right, help) => {
    expect(await commit(wrong)).toBe(false);
    expect(ui.currentMessage).toEqual({ text: help, bad: true });
    expect(await commit(right)).toBe(true);
    expect(ui.currentMessage).toBe(null);

    await commit(wrong);
    refuse = true;
    expect(await commit(right)).toBe(false);
    expect(ui.currentMessage).toEqual({ text: "the settings could not be saved", bad: true });
    refuse = false;
    showMessage("Added 1 download.");
    await commit(right);
    expect(ui.currentMessage).toEqual({ text: "Added 1 download.", bad: false });
  });
});
