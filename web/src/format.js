// Every size, speed, time left, percentage and state word the page shows goes
// through these, so the list, the header, the status bar and the command bar
// read alike. Units step by 1024; "—" stands for a value that is not known.

export const UNKNOWN = "—";
export const SIZE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

// Lookup tables keyed by texts from the native side: no prototype, so a
// status or verdict such as "constructor" finds nothing.
function table(entries) {
  return Object.freeze(Object.assign(Object.create(null), entries));
}

export const STATE_TAG = table({
  queued: "WAIT",
  running: "RUN",
  paused: "HOLD",
  completed: "DONE",
  failed: "FAIL",
});

export const VERDICT_TEXT = table({
  network: "The network path is the limit",
  server_per_connection: "The server caps each connection; extra connections are adding speed",
  server_refusing: "The server refuses more connections",
  server_single_stream: "The server cannot split or resume this file: one connection only",
  disk: "The disk cannot write faster",
  user_limit: "Your speed limit is the limit",
});

export const VERDICT_SHORT = table({
  network: "network path",
  server_per_connection: "server, per link",
  server_refusing: "server refuses links",
  server_single_stream: "server, one link only",
  disk: "disk",
  user_limit: "your speed limit",
});

// An unknown verdict leaves its place empty.
export function verdictText(verdict) {
  return VERDICT_TEXT[verdict] ?? "";
}

export function verdictShort(verdict) {
  return VERDICT_SHORT[verdict] ?? "";
}

// Bidirectional controls (embeddings, overrides, isolates and marks) in a
// text from the native side or the user would reorder what the page shows:
// "invoice\u202Efdp.exe" reads as "invoiceexe.pdf". Each is shown as U+FFFD.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function visibleText(text) {
  return text === null || text === undefined ? "" : String(text).replace(BIDI_CONTROLS, "\uFFFD");
}

// A given text set into one of the page's own sentences, isolated so that its
// letters cannot reorder the sentence around it (the markup's form is <bdi>).
export function isolated(text) {
  return `\u2068${visibleText(text)}\u2069`;
}

export function stateTag(status) {
  return STATE_TAG[status] ?? "";
}

export function phaseText(phase) {
  return typeof phase === "string" ? phase.replaceAll("_", " ") : "";
}

// One decimal, a tie rounding up. toFixed alone rounds the binary value,
// which can fall either side of a tie.
function oneDecimal(value) {
  return (Math.round(value * 10) / 10).toFixed(1);
}

export function formatBytes(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return UNKNOWN;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit === 0 || value >= 100 ? String(Math.round(value)) : oneDecimal(value);
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function formatRate(bytesPerSecond) {
  if (typeof bytesPerSecond !== "number" || !(bytesPerSecond >= 1)) return "0 B/s";
  return `${formatBytes(bytesPerSecond)}/s`;
}

export function splitRate(bytesPerSecond) {
  const text = formatRate(bytesPerSecond);
  const blank = text.indexOf(" ");
  return blank < 0 ? [text, ""] : [text.slice(0, blank), text.slice(blank + 1)];
}

const two = (n) => String(n).padStart(2, "0");

export function formatEta(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return UNKNOWN;
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
}

export function percentDone(item) {
  if (item.status === "completed") return 100;
  if (typeof item.size === "number" && item.size !== 0) return Math.min(((item.done || 0) / item.size) * 100, 100);
  return null;
}

// The list's percent text: one decimal below 100, none at 100. A value just
// under 100 rounds to "100.0%"; only a whole 100 reads "100%".
export function formatPercent(percent) {
  if (percent === null || percent === undefined) return UNKNOWN;
  return percent >= 100 ? "100%" : `${oneDecimal(percent)}%`;
}

const RATE_PATTERN = /^(\d+(?:\.\d+)?)\s*([kmg])?(b|ib)?(\/s)?$/;
const RATE_FACTOR = { k: 1024, m: 1048576, g: 1073741824 };

// A typed speed in bytes per second; 0 means no limit, null means not a speed.
export function parseRate(text) {
  const t = String(text ?? "").trim().toLowerCase();
  if (t === "off" || t === "none" || t === "0") return 0;
  const m = RATE_PATTERN.exec(t);
  if (!m) return null;
  return Math.round(Number(m[1]) * (m[2] ? RATE_FACTOR[m[2]] : 1));
}

export function hostOf(link) {
  if (!link) return "";
  try {
    return new URL(link).host;
  } catch {
    return "";
  }
}

const SCALE_STEPS = [1, 2, 3, 5, 8, 10, 15, 20, 30, 50, 80, 100, 150, 200, 300, 500, 800, 1024];

export function niceScale(top) {
  if (!(top > 0)) return 1024;
  let power = 1;
  while (top / power >= 1024) power *= 1024;
  const v = top / power;
  return (SCALE_STEPS.find((step) => step >= v) ?? 1024) * power;
}

export function fitText(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  const chars = Array.from(text);
  let n = chars.length;
  while (n > 1 && ctx.measureText(chars.slice(0, n).join("") + "…").width > width) n -= 1;
  return chars.slice(0, n).join("") + "…";
}

// The text cut in its middle to fit `width` as `measure` gives widths: the
// head and the tail stay, and where two long texts differ (the last folder of
// a path, the size after the bytes done) usually stays with them. The tail
// keeps the odd character.
export function cutMiddle(text, width, measure) {
  if (measure(text) <= width) return text;
  const chars = Array.from(text);
  const kept = (n) => {
    const head = chars.slice(0, Math.floor(n / 2)).join("").trimEnd();
    const tail = chars.slice(chars.length - Math.ceil(n / 2)).join("").trimStart();
    return `${head}…${tail}`;
  };
  let low = 0;
  let high = chars.length - 1;
  while (low < high) {
    const n = Math.ceil((low + high) / 2);
    if (measure(kept(n)) <= width) low = n;
    else high = n - 1;
  }
  return kept(low);
}

// A line made of parts, such as a host, a count of sources and sizes. Each
// part but the first shown is joined with its `sep`; an empty part is left
// out.
export function joinParts(parts, shown = parts.map((part) => part.text)) {
  let line = "";
  parts.forEach((part, k) => {
    if (!shown[k]) return;
    line += (line ? (part.sep ?? "") : "") + shown[k];
  });
  return line;
}

// The shortest a part marked `cut` is cut to before it is dropped instead.
const CUT_KEEPS = 4;

// The line of `parts` fitted to `width` as `measure` gives widths. While the
// whole line is too wide the parts give way in the order of their `yields`
// (lowest first): a part marked `cut` is first cut at its end, then dropped
// whole; any other is dropped whole. A part without `yields` is never cut:
// cutting inside "505 MiB / 3.0 GiB" reads as another size, so a size goes
// whole or not at all, and what still does not fit is left to the box.
export function fitParts(parts, width, measure) {
  const shown = parts.map((part) => part.text);
  const fits = () => measure(joinParts(parts, shown)) <= width;
  if (fits()) return joinParts(parts, shown);
  const order = parts
    .map((part, k) => k)
    .filter((k) => typeof parts[k].yields === "number" && shown[k])
    .sort((a, b) => parts[a].yields - parts[b].yields);
  for (const k of order) {
    const chars = Array.from(parts[k].text);
    if (parts[k].cut && chars.length > CUT_KEEPS) {
      const kept = (n) => `${chars.slice(0, n).join("").trimEnd()}…`;
      let low = CUT_KEEPS - 1;
      let high = chars.length - 1;
      while (low < high) {
        const n = Math.ceil((low + high) / 2);
        shown[k] = kept(n);
        if (fits()) low = n;
        else high = n - 1;
      }
      if (low >= CUT_KEEPS) {
        shown[k] = kept(low);
        return joinParts(parts, shown);
      }
    }
    shown[k] = "";
    if (fits()) return joinParts(parts, shown);
  }
  return joinParts(parts, shown);
}

export function routeColour(position) {
  return `--s${(position % 6) + 1}`;
}
