// What the command bar does with a submitted line: links become downloads,
// a few short words run commands. Every outcome goes to the message line.
import { client } from "./commands.js";
import { formatRate, isolated, parseRate } from "./format.js";
import { currentTheme, setTheme } from "./look.js";
import { cannotResume, pausedNotResumableText, saveSettings, store } from "./store.js";
import { openSetup, showMessage } from "./ui_state.js";

export const HELP_TEXT =
  "Paste a link and press Enter. Mirrors: link | mirror. Commands: pause all · resume all · clear · limit 2m · limit off · theme · setup";

const LINK = /^https?:\/\/\S+$/i;
// The "/" that focuses the bar, typed again out of habit once it had the focus.
const FOCUS_KEYS = /^\/+(?=https?:\/\/)/i;

// One group per link, except that a line holding "|" is one download whose
// links are mirrors of the same file. Only a line break ends a line.
export function splitLinks(text) {
  const groups = [];
  for (const line of String(text ?? "").split(/[\r\n]+/)) {
    const links = line
      .split(/\s*\|\s*|\s+/)
      .map((piece) => piece.trim().replace(FOCUS_KEYS, ""))
      .filter((piece) => LINK.test(piece));
    if (links.length === 0) continue;
    if (line.includes("|")) groups.push(links);
    else for (const link of links) groups.push([link]);
  }
  return groups;
}

// True when the text held a link, whatever the adds answered.
export async function addLinks(text) {
  const groups = splitLinks(text);
  if (groups.length === 0) return false;
  let added = 0;
  // One after the other, so the downloads queue in the order given.
  for (const urls of groups) {
    try {
      await client.add(urls);
      added += 1;
    } catch (err) {
      showMessage(String(err), true);
    }
  }
  if (added > 0) showMessage(added === 1 ? "Added 1 download." : `Added ${added} downloads.`);
  return true;
}

async function setLimit(arg) {
  const rate = parseRate(arg);
  if (rate === null) {
    showMessage("Use: limit 500k, limit 2m, or limit off.", true);
    return;
  }
  if (await saveSettings({ speed_limit: rate })) {
    showMessage(rate > 0 ? `Speed limit: ${formatRate(rate)}.` : "Speed limit off.");
  }
}

function sendAll(statuses, send) {
  const quiet = () => {};
  for (const item of store.itemList) if (statuses.includes(item.status)) send(item.id).catch(quiet);
}

export async function runCommand(line) {
  const text = String(line ?? "").trim();
  if (text === "") return;
  if (await addLinks(text)) return;
  const [word, ...rest] = text.toLowerCase().split(/\s+/);
  const arg = rest.join(" ");
  switch (word) {
    case "help":
    case "?":
      showMessage(HELP_TEXT);
      return;
    case "pause": {
      const restart = store.itemList.filter((item) => ["running", "queued"].includes(item.status) && cannotResume(item));
      sendAll(["running", "queued"], client.pause);
      showMessage(restart.length ? `Paused everything. ${pausedNotResumableText(restart)}` : "Paused everything.");
      return;
    }
    case "resume":
    case "start":
      sendAll(["paused", "failed"], client.resume);
      showMessage("Resumed everything.");
      return;
    case "clear":
      try {
        await client.clearCompleted();
        showMessage("Cleared finished downloads from the list. The files stay.");
      } catch {
        // Not reported, and then not confirmed either.
      }
      return;
    case "limit":
      await setLimit(arg);
      return;
    case "theme":
      setTheme(arg === "light" || arg === "dark" ? arg : currentTheme() === "dark" ? "light" : "dark");
      return;
    case "setup":
    case "settings":
      openSetup();
      return;
    default:
      showMessage(`Not a link or a command: “${isolated(text)}”. Type help.`, true);
  }
}
