// What the detail panel says about one download, from the item alone.
import { formatBytes, formatEta, formatRate, isolated, percentDone, phaseText, stateTag, UNKNOWN } from "./format.js";

const SHARED_UPLINK_NOTE =
  "These networks reach the internet through the same router, so adding them up cannot go faster than one of them.";
const NOT_RESUMABLE_NOTE = "This server cannot resume. If the download is interrupted it starts again from the beginning.";

// A stopped download of such a server, beside the button that starts it again.
export function restartsNote(status) {
  return `This server cannot resume: ${primaryAction(status)} starts the download again from the beginning.`;
}

export function labelLine(position, item) {
  const phase = item.snapshot?.phase;
  const tail = phase && phase !== "downloading" ? ` · ${phaseText(phase)}` : "";
  return `${String(position).padStart(2, "0")} · ${stateTag(item.status)}${tail}`;
}

// Each sub-line is a list of parts for fitParts. The bytes done and of how
// many: the size goes first when the line is short.
function doneParts(item) {
  return [{ text: formatBytes(item.done ?? 0) }, { text: formatBytes(item.size), sep: " / ", yields: 0 }];
}

export function stats(item) {
  const snap = item.snapshot;
  const percent = percentDone(item);
  const sources = snap ? snap.sources : (item.urls?.length ?? 0);
  return [
    {
      label: "Done",
      value: percent === null ? UNKNOWN : `${(Math.round(percent * 10) / 10).toFixed(1)}%`,
      sub: doneParts(item),
    },
    {
      label: "Speed",
      value: item.status === "running" ? formatRate(snap?.rate) : UNKNOWN,
      sub: [{ text: `${formatEta(snap?.eta_secs)} left` }],
    },
    {
      label: "Links",
      value: String(snap ? Math.round(snap.connections ?? 0) : 0),
      sub: [{ text: `${sources} ${sources === 1 ? "source" : "sources"}` }],
    },
  ];
}

export function notesOf(snapshot) {
  const notes = [];
  if (snapshot.shared_uplink === true) notes.push(SHARED_UPLINK_NOTE);
  if (snapshot.resumable !== true) notes.push(NOT_RESUMABLE_NOTE);
  for (const note of snapshot.notes ?? []) notes.push(`${isolated(note)}.`);
  return notes;
}

export function primaryAction(status) {
  if (status === "completed") return "Show in folder";
  if (status === "running" || status === "queued") return "Pause";
  return status === "failed" ? "Try again" : "Resume";
}
