#!/usr/bin/env bash
# The page's layout in the real window, where WebKitGTK's own scrollbars and
# font metrics apply (headless Chromium hides scrollbars): the detail panel's
# stat values at the default and the smallest window, the list's headings over
# a list that scrolls, and the progress bars of the light theme. Each scene
# is the probe's window with downloads sent in as the program's events.
#   layout_window_test.sh <kelp-shell-probe> [screenshot folder]
set -uo pipefail

. "$(dirname "$0")/lib.sh"
in_display "$@"

probe=$(realpath "$1")
shots=${2:-}
[ -n "$shots" ] && mkdir -p "$shots"
begin_run
start_openbox
use_home "$tmp/user"

# --- the stats: a ten-character speed and a long Done line, never cut (the
# line drops its size whole when both do not fit).
stats='
send({ id: 1, status: "running", done: 2.8 * MiB, snapshot: running(42 * MiB) });
await settle();
const cut = [...document.querySelectorAll(".stat .val")].filter((v) =>
  v.scrollWidth > v.clientWidth || getComputedStyle(v).fontSize !== "20px").map((v) => v.textContent);
const subs = [...document.querySelectorAll(".stat .sub")].filter((s) => s.scrollWidth > s.clientWidth).map((s) => s.textContent);
const done = document.querySelector(".stat .sub").textContent;
return [cut, subs, done === "2.8 MiB / 64.0 MiB" || done === "2.8 MiB"];
'
for size in "1180 760" "860 560"; do
  set -- $size
  scene "stats-$1" "$1" "$2" "$stats"
  check "at $1x$2 every stat value shows whole at 20 px, and sub-lines fit" \
    answer_is "stats-$1" '[[],[],true]'
done

# --- the list's small lines keep their sizes whole, a right-to-left name is
# cut at its logical end, and a failed item's reason shows at the panel's top.
lines='
document.documentElement.dataset.theme = THEME;
const rtl = "تقرير-المبيعات-السنوي-الكامل-للربع-الأخير-من-العام-٢٠٢٦.pdf";
send({ id: 1, status: "paused", file_name: rtl, done: 20 * MiB });
send({ id: 2, status: "paused", urls: ["http://10.149.0.1:8080/a.bin"], done: 2 * MiB, size: 2 * MiB });
send({ id: 3, status: "queued", done: 505 * MiB, size: 3 * 1024 * MiB, urls: [
  "https://downloads.a-rather-long-mirror-name.example.org/big.iso", "https://b.example/big.iso", "https://c.example/big.iso"] });
send({ id: 4, status: "failed", done: 6 * MiB, error: "server answered 404 Not Found" });
await settle();
document.querySelector(".row[data-id=\"4\"]").click();
await settle();
const sizes = [...document.querySelectorAll(".row .sub")].every((sub) => {
  const full = sub.title || sub.textContent;
  return sub.scrollWidth <= sub.clientWidth && sub.textContent.endsWith(full.slice(full.lastIndexOf(" · ") + 3));
});
const name = document.querySelector(".row[data-id=\"1\"] .fname");
const charBox = (i) => { const r = document.createRange(); r.setStart(name.firstChild, i); r.setEnd(name.firstChild, i + 1); return r.getBoundingClientRect(); };
const box = name.getBoundingClientRect();
const inside = (r) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
const reason = document.querySelector(".detail .head .reason");
const top = reason && reason.getBoundingClientRect().bottom <= document.querySelector(".detail .actions").getBoundingClientRect().top;
return [sizes, inside(charBox(0)), inside(charBox(rtl.length - 1)), reason?.textContent ?? null, top];
'
for run in "dark 1180 760" "light 860 560"; do
  set -- $run
  scene "lines-$1-$2" "$2" "$3" "${lines/THEME/\"$1\"}"
  check "at $2x$3 ($1) sizes stay whole, an RTL name keeps its start, the failure's reason is at the top" \
    answer_is "lines-$1-$2" '[true,true,false,"server answered 404 Not Found",true]'
done

# --- in the smallest window, a chart scrolled just clear of the two-row
# footer shows its time axis and its middle scale label over a full chart.
chart='
document.documentElement.dataset.theme = THEME;
let clock = performance.now();
performance.now = () => clock;
for (let k = 0; k < 65; k++) {
  clock += 1000;
  send({ id: 1, status: "running", done: 505 * MiB, size: 3 * 1024 * MiB, snapshot: running(1.6 * MiB) });
}
await settle();
const panel = document.querySelector(".detail");
const footer = panel.querySelector(".actions");
panel.scrollTop += panel.querySelector(".chart-frame").getBoundingClientRect().bottom - footer.getBoundingClientRect().top;
await settle();
const rows = new Set([...footer.children].map((b) => Math.round(b.getBoundingClientRect().top))).size;
const covered = [...panel.querySelectorAll(".flow-axis span")].filter((s) => s.getBoundingClientRect().bottom > footer.getBoundingClientRect().top + 0.5);
return [rows, covered.length];
'
for theme in dark light; do
  scene "chart-$theme-860" 860 560 "${chart/THEME/\"$theme\"}"
  check "at 860x560 ($theme) the two-row footer leaves the chart's time axis in view" answer_is "chart-$theme-860" '[2,0]'
done

# --- the headings over a list long enough to scroll.
columns='
for (let id = 1; id <= 30; id++) send({ id, status: ["running", "paused", "queued", "completed", "failed"][id % 5],
  done: id * MiB, snapshot: id % 5 === 0 ? running(3 * MiB) : null });
await settle();
const rows = document.querySelector(".rows");
const heads = [...document.querySelectorAll(".cols > *")];
const cells = [...document.querySelector(".row").children];
const off = Math.max(...heads.map((head, k) => {
  const a = head.getBoundingClientRect(), b = cells[k].getBoundingClientRect();
  return Math.max(Math.abs(a.left - b.left), Math.abs(a.right - b.right));
}));
return [rows.offsetWidth - rows.clientWidth > 0, Math.round(off * 10) / 10];
'
scene columns 1180 760 "$columns"
check "with a scrollbar beside the rows, every heading stays over its column" \
  answer_is columns '[true,0]'

# --- the light theme's bars: the track and the fill apart at any percentage.
light='
document.documentElement.dataset.theme = "light";
send({ id: 1, status: "running", done: 32 * MiB, snapshot: running(3 * MiB) });
send({ id: 2, status: "paused", done: 20 * MiB });
send({ id: 3, status: "queued", done: 0 });
send({ id: 4, status: "failed", done: 6 * MiB, error: "server answered 404" });
send({ id: 5, status: "completed", done: 64 * MiB });
await settle();
const lum = (colour) => {
  const c = colour.match(/[\d.]+/g).slice(0, 3).map((v) => v / 255).map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
};
return [...document.querySelectorAll(".row")].map((row) => {
  const a = lum(getComputedStyle(row.querySelector(".bar")).backgroundColor);
  const b = lum(getComputedStyle(row.querySelector(".fill")).backgroundColor);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) >= 3;
});
'
scene light 1180 760 "$light"
check "in the light theme every row's fill stands 3:1 apart from its track" \
  answer_is light '[true,true,true,true,true]'

finish
