#!/usr/bin/env bash
# The detail panel's figures as they read in the real window, at the default
# and the smallest size: a long name keeps to two lines, the verdict and the
# read-outs show whole, the total speed keeps the blank before its unit, the
# chart's "avg" tag stands clear of the data under it, a server's note holds
# no isolation marks; a finished download keeps its average and peak, and a
# paused one its file map and, when its server cannot resume, says so; one
# that failed when tried again keeps its file map and shows no speed; the
# question before a removal that deletes bytes leaves the figures in view,
# whatever the name, and isolates a right-to-left one. Each scene is the
# probe's window with downloads sent in as the program's events.
#   figures_window_test.sh <kelp-shell-probe> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

probe=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox
use_home "$tmp/user"
# answer_has <scene> <text>: the scene's answer holds the text.
answer_has() { grep -qF -- "$2" "$tmp/$1.out"; }

# --- a running download under a server that caps each link, its speed
# jumping from 0.5 to 2 MiB/s for the last 25 s, so that the newest data
# stands over the average's line where its tag is.
running='
let clock = performance.now();
performance.now = () => clock;
const name = "A".repeat(60) + "-" + "quarterly-report-of-the-whole-year-".repeat(4).slice(0, 139);
for (let k = 0; k < 65; k++) {
  clock += 1000;
  const rate = (k < 40 ? 0.5 : 2) * MiB;
  send({ id: 1, status: "running", file_name: name, done: 505 * MiB, size: 3 * 1024 * MiB,
    snapshot: { ...running(rate), verdict: "server_per_connection", notes: ["server said ok"] } });
}
await settle();
const head = document.querySelector(".detail .head h2");
const lines = Math.round(head.getBoundingClientRect().height / parseFloat(getComputedStyle(head).lineHeight));
const cut = [...document.querySelectorAll(".flow-read > *")].filter((e) => e.scrollWidth > e.clientWidth + 0.5).map((e) => e.textContent);
const limit = document.querySelector(".flow-read .limit").textContent;
const big = document.querySelector(".flow-read .big").textContent;
const note = [...document.querySelectorAll(".detail .note")].map((p) => p.textContent).find((t) => t.startsWith("server said"));
// The "avg" tag: the part of its place that shows the page ground, where the
// data would otherwise be.
const canvas = document.querySelector(".chart");
const box = canvas.getBoundingClientRect();
const ratio = canvas.width / box.width;
const average = (40 * 0.5 + 25 * 2) / 65 * MiB, scale = 3 * MiB;
const ay = box.height - 1 - (average / scale) * (box.height - 14);
const at = (x) => Math.round(x * ratio);
const data = canvas.getContext("2d").getImageData(at(box.width - 20), at(ay - 11), at(12), at(7)).data;
const bg = getComputedStyle(document.documentElement).getPropertyValue("--bg").trim().match(/\w\w/g).map((h) => parseInt(h, 16));
let ground = 0;
for (let i = 0; i < data.length; i += 4) {
  if (data[i + 3] === 255 && [0, 1, 2].every((c) => Math.abs(data[i + c] - bg[c]) <= 2)) ground += 1;
}
return [lines, head.textContent === name, head.title === name, cut, limit, big, note, ground / (data.length / 4) > 0.4];
'
for size in "1180 760" "860 560"; do
  set -- $size
  scene "running-$1" "$1" "$2" "$running"
  check "at $1x$2 a 200-character name takes two lines, whole in its text and title" \
    answer_has "running-$1" 'ok [2,true,true,'
  check "at $1x$2 the read-outs show whole, the verdict too; the total has its blank; the note has no marks" \
    answer_has "running-$1" ',[],"limit: server, per link","2.0 MiB/s","server said ok.",'
  check "at $1x$2 the chart's avg tag stands on the page's ground over the data" \
    answer_has "running-$1" ',true]'
done

# What the scenes after a job share: the page's clock in their hands, a file
# map half full, and the count of the accent's pixels in the panel's map.
after_job='
let clock = performance.now();
performance.now = () => clock;
const map = Array.from({ length: 64 }, (_, k) => (k < 32 ? 255 : 0));
const litCells = () => {
  const canvas = document.querySelector(".blockmap");
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const ac = getComputedStyle(document.documentElement).getPropertyValue("--ac").trim().match(/\w\w/g).map((h) => parseInt(h, 16));
  let lit = 0;
  for (let i = 0; i < data.length; i += 4) if ([0, 1, 2].every((c) => Math.abs(data[i + c] - ac[c]) <= 2)) lit += 1;
  return lit;
};
'

# --- after the job: one download finishes, one is paused after half its
# file map, one whose server cannot resume is paused.
stopped="$after_job"'
for (let k = 0; k < 5; k++) {
  clock += 1000;
  send({ id: 1, status: "running", done: k * MiB, snapshot: running(MiB) });
  send({ id: 2, status: "running", done: 32 * MiB, snapshot: { ...running(MiB), map } });
  send({ id: 3, status: "running", done: 8 * MiB, snapshot: { ...running(MiB), resumable: false, map } });
}
send({ id: 1, status: "completed", done: 64 * MiB, finished_at: 1 });
send({ id: 2, status: "paused", done: 32 * MiB });
send({ id: 3, status: "paused", done: 8 * MiB });
await settle();
document.querySelector(".row[data-id=\"2\"]").click();
await settle();
const lit = litCells();
const paused = document.querySelector(".detail .head .restarts");
document.querySelector(".row[data-id=\"3\"]").click();
await settle();
const restarts = document.querySelector(".detail .head .restarts")?.textContent ?? null;
// The finished one, chosen again after it has finished.
document.querySelector(".row[data-id=\"1\"]").click();
await settle();
const finished = [...document.querySelectorAll(".flow-read .sub")].map((e) => e.textContent);
return [finished, lit > 100, paused === null, restarts];
'
for size in "1180 760" "860 560"; do
  set -- $size
  scene "stopped-$1" "$1" "$2" "$stopped"
  check "at $1x$2 a finished download keeps its average and peak, a paused one its file map and what its server cannot do" \
    answer_is "stopped-$1" '[["avg 1.0 MiB/s","peak 1.0 MiB/s"],true,true,"This server cannot resume: Resume starts the download again from the beginning."]'
done

# --- tried again, a download fails before its first byte (its file gone from
# the server): its bytes and their map stay, and it went at no speed.
retried="$after_job"'
for (let k = 0; k < 5; k++) {
  clock += 1000;
  send({ id: 1, status: "running", done: 32 * MiB, snapshot: { ...running(MiB), map } });
}
send({ id: 1, status: "paused", done: 32 * MiB });
send({ id: 1, status: "queued", done: 32 * MiB });
clock += 1000;
send({ id: 1, status: "running", done: 32 * MiB, snapshot: { ...running(0), map: [] } });
send({ id: 1, status: "failed", done: 32 * MiB, error: "the server answered 404 Not Found" });
await settle();
const lit = litCells();
return [lit > 100, [...document.querySelectorAll(".flow-read .sub")].map((e) => e.textContent)];
'
for size in "1180 760" "860 560"; do
  set -- $size
  scene "failed-$1" "$1" "$2" "$retried"
  check "at $1x$2 a download that failed when tried again keeps its file map and shows no speed it never had" \
    answer_is "failed-$1" '[true,["avg —","peak —"]]'
done

# --- the question before a removal that deletes bytes, for a 200-character
# name and for an Arabic one: in the footer, under the figures, not over them;
# the name cut rather than the question grown; the Arabic name isolated, the
# question's "?" after it.
asking='
const long = "A".repeat(60) + "-" + "quarterly-report-of-the-whole-year-".repeat(4).slice(0, 139);
const arabic = "تقرير-الربع-الأخير-من-السنة.pdf";
send({ id: 1, status: "running", file_name: long, done: 505 * MiB, size: 3 * 1024 * MiB, snapshot: running(MiB) });
send({ id: 2, status: "paused", file_name: arabic, done: 5 * MiB, size: 64 * MiB });
await settle();
const ask = async (id) => {
  document.querySelector(`.row[data-id="${id}"]`).click();
  await settle();
  document.querySelector(".actions button.danger").click();
  await settle();
  const question = document.querySelector(".actions .question");
  const box = question.getBoundingClientRect();
  const stats = document.querySelector(".detail .stats").getBoundingClientRect();
  const line = parseFloat(getComputedStyle(question).lineHeight) || 16;
  const bdi = question.querySelector("bdi");
  const mark = [...question.querySelectorAll(".whose")][0].getBoundingClientRect();
  return [stats.bottom <= box.top, box.height <= 2 * line + 24, bdi.textContent, getComputedStyle(bdi).direction,
    bdi.getBoundingClientRect().right <= mark.right - 4];
};
const first = await ask(1);
const second = await ask(2);
return [first[0], first[1], first[2] === long, second[0], second[1], second[2] === arabic, second[3], second[4]];
'
for size in "1180 760" "860 560"; do
  set -- $size
  scene "asking-$1" "$1" "$2" "$asking"
  check "at $1x$2 the removal question leaves the figures in view for a 200-character name and an Arabic one, isolated" \
    answer_is "asking-$1" '[true,true,true,true,true,true,"rtl",true]'
done

finish
