import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import { readPref, setAccent, setReducedMotion, writePref } from "./look.js";

// Vitest runs from web/.
const startScript = readFileSync("public/theme-init.js", "utf8");
const root = document.documentElement;

function runStartScript(stored) {
  localStorage.clear();
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
  for (const name of ["data-theme", "data-accent", "data-motion"]) root.removeAttribute(name);
  root.setAttribute("data-theme", "dark");
  root.setAttribute("data-accent", "cyan");
  new Function(startScript)();
  return [root.dataset.theme, root.dataset.accent, root.dataset.motion ?? null];
}

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("the start script", () => {
  it.each([
    [{}, ["dark", "cyan", null]],
    [{ "kelp.theme": "light", "kelp.accent": "pink", "kelp.motion": "reduced" }, ["light", "pink", "reduced"]],
    [{ "kelp.theme": "sepia", "kelp.accent": "teal", "kelp.motion": "yes" }, ["dark", "teal", null]],
    [{ "kelp.accent": "" , "kelp.motion": "" }, ["dark", "cyan", null]],
  ])("%j gives %j", (stored, attributes) => {
    expect(runStartScript(stored)).toEqual(attributes);
  });

  it("keeps the defaults when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(() => runStartScript({})).not.toThrow();
    expect(root.dataset.theme).toBe("dark");
  });
});

describe("preferences", () => {
  it("falls back when storage is empty or throws, and drops writes that fail", () => {
    expect(readPref("kelp.theme", "dark")).toBe("dark");
    writePref("kelp.theme", "light");
    expect(readPref("kelp.theme", "dark")).toBe("light");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(readPref("kelp.theme", "dark")).toBe("dark");
    expect(() => writePref("kelp.theme", "dark")).not.toThrow();
    expect(() => setAccent("green")).not.toThrow();
    expect(root.dataset.accent).toBe("green");
  });

  it("keeps the motion key when motion comes back", () => {
    setReducedMotion(true);
    expect([root.dataset.motion, localStorage.getItem("kelp.motion")]).toEqual(["reduced", "reduced"]);
    setReducedMotion(false);
    expect([root.hasAttribute("data-motion"), localStorage.getItem("kelp.motion")]).toEqual([false, ""]);
  });
});
