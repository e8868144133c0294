// What assistive technology reads for what the page shows in figures and
// tags: words where the eye reads a layout ("9m 17s" in a column, "[RUN]").
import { formatBytes, formatRate, hostOf, percentDone, visibleText } from "./format.js";

const STATUS_WORD = Object.freeze(
  Object.assign(Object.create(null), {
    queued: "waiting",
    running: "running",
    paused: "paused",
    completed: "done",
    failed: "failed",
  }),
);

// A time left in words: "45 s", "9 min 17 s", "2 h 5 min"; null when unknown.
export function spokenEta(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}

function spokenPercent(item) {
  const percent = percentDone(item);
  if (percent === null) return `${formatBytes(item.done ?? 0)} done`;
  return percent >= 100 ? "100 %" : `${(Math.round(percent * 10) / 10).toFixed(1)} %`;
}

// A list row as one sentence: "big.iso, 42.0 %, 1.1 MiB/s, 9 min 17 s left,
// running"; a failed row ends with its reason.
export function rowName(item) {
  const parts = [visibleText(item.file_name || hostOf(item.urls?.[0])), spokenPercent(item)];
  if (item.status === "running") {
    parts.push(formatRate(item.snapshot?.rate));
    const left = spokenEta(item.snapshot?.eta_secs);
    if (left !== null) parts.push(`${left} left`);
  }
  const word = STATUS_WORD[item.status] ?? "";
  parts.push(item.status === "failed" && item.error ? `${word}: ${visibleText(item.error)}` : word);
  return parts.filter((part) => part !== "").join(", ");
}
