import { afterEach, describe, expect, it, vi } from "vitest";
import { emit, invoke, listen, unwrapReply } from "./ipc.js";

function fakeChannel(reply) {
  const channel = { postMessage: vi.fn(async () => reply) };
  globalThis.webkit = { messageHandlers: { kelp: channel } };
  return channel;
}

afterEach(() => {
  delete globalThis.webkit;
});

describe("commands", () => {
  it("posts {cmd, args} and resolves with the value", async () => {
    const channel = fakeChannel('{"ok":true,"value":[1,2]}');
    await expect(invoke("list")).resolves.toEqual([1, 2]);
    await expect(invoke("pause", { id: 3 })).resolves.toEqual([1, 2]);
    expect(channel.postMessage.mock.calls).toEqual([[{ cmd: "list", args: {} }], [{ cmd: "pause", args: { id: 3 } }]]);
  });

  it("rejects with the bare error text", async () => {
    fakeChannel('{"ok":false,"error":"command foo not found"}');
    await expect(invoke("foo")).rejects.toBe("command foo not found");
  });

  it.each([
    ['{"ok":true}', null],
    ['{"ok":true,"value":null}', null],
    ['{"ok":true,"value":"x"}', "x"],
  ])("unwraps %s", (reply, value) => {
    expect(unwrapReply(reply)).toBe(value);
  });

  it.each(["", "nope", "null", "[]", '{"ok":false}', '{"ok":false,"error":5}'])("refuses the malformed reply %j", (reply) => {
    expect(() => unwrapReply(reply)).toThrow();
  });

  it("rejects when there is no native side", async () => {
    await expect(invoke("list")).rejects.toBe("the native side is not reachable");
  });
});

describe("events", () => {
  it("delivers the parsed payload to every listener of the event until it unsubscribes", async () => {
    const channel = fakeChannel("{}");
    const a = vi.fn();
    const b = vi.fn();
    const offA = await listen("kelp://item", a);
    await listen("kelp://item", b);
    emit("kelp://item", '{"id":7}');
    expect(a.mock.calls[0][0]).toMatchObject({ event: "kelp://item", payload: { id: 7 } });
    expect(b).toHaveBeenCalledTimes(1);
    await offA();
    emit("kelp://item", "8");
    expect(a).toHaveBeenCalledTimes(1);
    expect(b.mock.calls[1][0].payload).toBe(8);
    expect(channel.postMessage).not.toHaveBeenCalled(); // listening never leaves the page
  });

  it("drops events nobody listens to and payloads that are not JSON", async () => {
    const h = vi.fn();
    await listen("kelp://removed", h);
    emit("kelp://settings", "{}");
    emit("kelp://removed", "{not json");
    expect(h).not.toHaveBeenCalled();
  });

  it("is reachable as window.__kelpEmit", async () => {
    const h = vi.fn();
    await listen("kelp://resync", h);
    window.__kelpEmit("kelp://resync", "null");
    expect(h).toHaveBeenCalledTimes(1);
  });
});
