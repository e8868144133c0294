// Painting of the three canvases, in CSS pixels on a context from fitCanvas.
// The geometry comes from geometry.js; colours are custom-property names
// resolved through `colour`.
import { fitText, formatRate, routeColour, visibleText } from "./format.js";
import {
  captionX,
  cellBar,
  cellBox,
  cellCoverage,
  chartPoints,
  chartScale,
  chartY,
  mapGrid,
  nearestPoint,
  routeState,
  threadCurve,
  threadShare,
  threadsLayout,
} from "./geometry.js";
import { niceScale } from "./format.js";
import { monoFont, styleColour as colour } from "./canvas.js";

export function drawFileMap({ ctx, width, height }, map, complete) {
  const grid = mapGrid(map.length, width, height);
  // The progress bars' pair: in the light theme the rules are near-black,
  // and empty cells in them would read as a full map.
  const empty = colour("--bar-track");
  const fill = colour("--bar-run");
  for (let k = 0; k < grid.cells; k++) {
    const { x, y } = cellBox(grid, k);
    const bar = cellBar(cellCoverage(map, k, complete), grid.cellW);
    // A full cell covers its ground anyway; painting the ground under it
    // would leave a dark seam along its anti-aliased edges.
    if (!bar || bar.alpha < 1) {
      ctx.globalAlpha = 1;
      ctx.fillStyle = empty;
      ctx.fillRect(x, y, grid.cellW, grid.cellH);
    }
    if (!bar) continue;
    ctx.globalAlpha = bar.alpha;
    ctx.fillStyle = fill;
    ctx.fillRect(x, y, bar.width, grid.cellH);
  }
  ctx.globalAlpha = 1;
}

// `offsets` maps a route id to how far its dashes have travelled, in px.
export function drawThreads({ ctx, width, height }, routes, total, offsets) {
  const layout = threadsLayout(width, height, routes.length);
  const flowing = total > 1;
  const tt = colour("--tt");
  ctx.lineCap = "round";
  routes.forEach((route, i) => {
    const y = layout.ys[i];
    const state = routeState(route);
    const active = state === "active";
    const own = state === "retrying" ? colour("--bad") : colour(routeColour(i));
    const share = threadShare(route, total);

    ctx.globalAlpha = 1;
    ctx.textAlign = "right";
    ctx.textBaseline = "alphabetic";
    ctx.font = monoFont(10);
    ctx.fillStyle = tt;
    ctx.fillText(fitText(ctx, visibleText(route.label).toUpperCase(), layout.labelEnd - 4), layout.labelEnd, y - 2);
    ctx.font = monoFont(11, 600);
    ctx.fillStyle = active || state === "retrying" ? own : tt;
    const status = state === "retrying" ? "retrying" : active ? formatRate(route.rate) : "idle";
    ctx.fillText(fitText(ctx, status, layout.labelEnd - 4), layout.labelEnd, y + 11);

    const c = threadCurve(layout, y);
    ctx.globalAlpha = active ? 0.95 : 0.35;
    ctx.strokeStyle = own;
    ctx.lineWidth = active ? 1.5 + 4.5 * share : 1.5;
    ctx.setLineDash(state === "retrying" ? [2, 6] : [7, 7]);
    ctx.lineDashOffset = active ? -(offsets.get(route.id) ?? 0) : 0;
    ctx.beginPath();
    ctx.moveTo(...c.from);
    ctx.bezierCurveTo(...c.c1, ...c.c2, ...c.to);
    ctx.stroke();
    ctx.setLineDash([]);

    ctx.globalAlpha = active ? 1 : 0.5;
    ctx.fillStyle = own;
    ctx.beginPath();
    ctx.arc(c.from[0], y, 3.5, 0, Math.PI * 2);
    ctx.fill();
  });

  const { x: mx, y: my } = layout.merge;
  const lit = flowing ? colour("--ac") : tt;
  ctx.globalAlpha = 1;
  ctx.strokeStyle = lit;
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  ctx.arc(mx, my, 7, 0, Math.PI * 2);
  ctx.stroke();
  if (flowing) {
    ctx.fillStyle = lit;
    ctx.beginPath();
    ctx.arc(mx, my, 2.5, 0, Math.PI * 2);
    ctx.fill();
  }
  ctx.font = monoFont(9);
  ctx.fillStyle = tt;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  const caption = routes.length > 1 ? "COMBINED" : "STREAM";
  ctx.fillText(caption, captionX(layout, width, ctx.measureText(caption).width), my - 14);

  const out = flowing ? colour("--ts") : tt;
  ctx.strokeStyle = out;
  ctx.fillStyle = out;
  ctx.lineWidth = 3;
  ctx.lineCap = "butt";
  ctx.beginPath();
  ctx.moveTo(mx + 9, my);
  ctx.lineTo(width - 7, my);
  ctx.stroke();
  ctx.beginPath();
  ctx.moveTo(width, my);
  ctx.lineTo(width - 8, my - 5);
  ctx.lineTo(width - 8, my + 5);
  ctx.closePath();
  ctx.fill();
}

// Answers the hovered point ({x, sample, age}) or null.
export function drawChart({ ctx, width, height }, samples, routeIds, pointerX) {
  const scale = chartScale(samples, niceScale);
  const y = (value) => chartY(value, scale, height);
  const tt = colour("--tt");
  ctx.font = monoFont(10);
  ctx.textBaseline = "alphabetic";

  const grid = [scale / 2, scale].map((value) => ({ value, gy: Math.round(y(value)) + 0.5 }));
  for (const { gy } of grid) {
    ctx.strokeStyle = colour("--border");
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(0, gy);
    ctx.lineTo(width, gy);
    ctx.stroke();
  }

  const points = chartPoints(samples, width);
  const averageY = points.length >= 2 ? drawSamples(ctx, width, samples, points, routeIds, y) : null;

  // Every text goes over the data, each on a plate of the page's ground:
  // under a full chart the middle scale label and the average's tag could
  // not be read.
  const tag = (text, x, baseline) => {
    const w = ctx.measureText(text).width;
    const left = ctx.textAlign === "right" ? x - w : x;
    ctx.fillStyle = colour("--bg");
    ctx.fillRect(left - 2, baseline - 10.5, w + 4, 11);
    ctx.fillStyle = tt;
    ctx.fillText(text, x, baseline);
  };
  ctx.textAlign = "left";
  for (const { value, gy } of grid) tag(formatRate(value), 4, gy - 2);
  if (averageY !== null) {
    ctx.textAlign = "right";
    tag("avg", width - 4, averageY - 2);
  }

  if (points.length < 2 || pointerX === null) return null;
  const hit = nearestPoint(points, pointerX);
  const hx = Math.round(hit.x) + 0.5;
  ctx.strokeStyle = colour("--border-h");
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(hx, 0);
  ctx.lineTo(hx, height);
  ctx.stroke();
  ctx.fillStyle = colour("--tp");
  ctx.beginPath();
  ctx.arc(hit.x, y(hit.sample.total), 3, 0, Math.PI * 2);
  ctx.fill();
  const newest = samples[samples.length - 1].t;
  return { x: hit.x, sample: hit.sample, age: (newest - hit.sample.t) / 1000 };
}

// The stacked areas of the routes, the total line and the average's line;
// answers the average's height, or null when it is not drawn.
function drawSamples(ctx, width, samples, points, routeIds, y) {
  const tt = colour("--tt");
  const below = points.map(() => 0);
  routeIds.forEach((id, i) => {
    const above = points.map((p, k) => below[k] + (p.sample.routes?.[id] ?? 0));
    ctx.globalAlpha = 0.5;
    ctx.fillStyle = colour(routeColour(i));
    ctx.beginPath();
    points.forEach((p, k) => ctx.lineTo(p.x, y(above[k])));
    for (let k = points.length - 1; k >= 0; k--) ctx.lineTo(points[k].x, y(below[k]));
    ctx.closePath();
    ctx.fill();
    above.forEach((v, k) => (below[k] = v));
  });
  ctx.globalAlpha = 1;

  ctx.strokeStyle = colour("--tp");
  ctx.lineWidth = 1.5;
  ctx.lineJoin = "round";
  ctx.beginPath();
  points.forEach((p) => ctx.lineTo(p.x, y(p.sample.total)));
  ctx.stroke();

  let sum = 0;
  for (const s of samples) sum += s.total;
  const average = sum / samples.length;
  if (average > 0) {
    const ay = y(average);
    ctx.strokeStyle = tt;
    ctx.lineWidth = 1;
    ctx.setLineDash([3, 4]);
    ctx.beginPath();
    ctx.moveTo(0, ay);
    ctx.lineTo(width, ay);
    ctx.stroke();
    ctx.setLineDash([]);
    return ay;
  }
  return null;
}
