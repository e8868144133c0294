// The numbers behind the live views: where file-map cells sit, how the chart
// maps speed and time to pixels, how the threads view lays out its lines, and
// what the legend reads. Pure, so the drawing code only paints.

export const CHART_WINDOW_MS = 60000;
export const EMPTY_MAP_CELLS = 256;

// File map: 9 px per column, never fewer than 16 or more than 64 columns.
// Cells are 1 px apart and never taller than wide.
export function mapGrid(cellCount, width, height) {
  const cells = cellCount > 0 ? cellCount : EMPTY_MAP_CELLS;
  const columns = Math.min(64, Math.max(16, Math.floor(width / 9)));
  const rows = Math.ceil(cells / columns);
  const cellW = (width - (columns - 1)) / columns;
  const cellH = Math.min((height - (rows - 1)) / rows, cellW);
  return { cells, columns, rows, cellW, cellH };
}

export function cellBox(grid, k) {
  const column = k % grid.columns;
  const row = Math.floor(k / grid.columns);
  return { x: column * (grid.cellW + 1), y: row * (grid.cellH + 1) };
}

export function cellCoverage(map, k, complete) {
  if (complete) return 255;
  const value = map?.[k];
  return typeof value === "number" && value > 0 ? Math.min(value, 255) : 0;
}

// The filled part of a cell: its width and opacity, or null for an empty cell.
export function cellBar(coverage, cellW) {
  if (coverage <= 0) return null;
  if (coverage >= 255) return { width: cellW, alpha: 1 };
  return { width: Math.max(1, (coverage / 255) * cellW), alpha: 0.35 + (coverage / 255) * 0.5 };
}

// Dashes of an active route move faster the more it carries, on a log scale
// so a slow link still visibly moves and a fast one does not blur.
export function dashSpeed(rate) {
  return 14 + 22 * Math.log10(1 + rate / 65536);
}

export function routeState(route) {
  if (route.health === "retrying") return "retrying";
  return route.rate > 1 ? "active" : "idle";
}

export function threadsHeight(routeCount) {
  return Math.max(84, 34 * routeCount + 16);
}

export function threadsLayout(width, height, routeCount) {
  const labelEnd = Math.min(132, 0.44 * width);
  const lineStart = labelEnd + 10;
  const merge = { x: width - 34, y: height / 2 };
  const ys = [];
  if (routeCount === 1) ys.push(height / 2);
  else for (let i = 0; i < routeCount; i++) ys.push(16 + (i * (height - 32)) / (routeCount - 1));
  return { labelEnd, lineStart, merge, ys };
}

// The cubic Bézier of one route: from its start on its own height to just
// before the merge point.
export function threadCurve(layout, y) {
  const { lineStart: x0, merge } = layout;
  const L = merge.x - x0;
  return {
    from: [x0, y],
    c1: [x0 + L / 2, y],
    c2: [merge.x - 0.42 * L, merge.y],
    to: [merge.x - 9, merge.y],
  };
}

export function curvePoint({ from, c1, c2, to }, t) {
  const u = 1 - t;
  const at = (k) => u * u * u * from[k] + 3 * u * u * t * c1[k] + 3 * u * t * t * c2[k] + t * t * t * to[k];
  return [at(0), at(1)];
}

// The centre x of the merge point's caption, a text `textWidth` px wide, 14 px
// above the merge point: 4 px left of the merge point, or in a narrow view,
// where a route's line runs through that place on its way down, right of the
// last line's pixels (never past the right edge).
export function captionX(layout, width, textWidth) {
  const { merge, ys } = layout;
  const y = merge.y - 14;
  // Half the text's height, half the widest line and a pixel of smoothing.
  const reach = 4.5 + 3 + 1;
  let lines = -Infinity;
  for (const routeY of ys) {
    const curve = threadCurve(layout, routeY);
    for (let i = 0; i <= 64; i++) {
      const [x, lineY] = curvePoint(curve, i / 64);
      if (Math.abs(lineY - y) <= reach) lines = Math.max(lines, x);
    }
  }
  // Half the widest line, and the samples stand up to 2 px apart.
  const clear = lines + 3 + 2 + textWidth / 2;
  return Math.min(Math.max(merge.x - 4, clear), width - textWidth / 2);
}

export function threadShare(route, total) {
  return routeState(route) === "active" ? Math.min(1, route.rate / Math.max(1, total)) : 0;
}

export function sampleStats(samples) {
  if (!samples.length) return { peak: 0, average: 0 };
  let peak = 0;
  let sum = 0;
  for (const s of samples) {
    peak = Math.max(peak, s.total);
    sum += s.total;
  }
  return { peak, average: sum / samples.length };
}

// Chart scale from every sample, not only the visible ones.
export function chartScale(samples, niceScale) {
  let top = 0;
  for (const s of samples) top = Math.max(top, s.total);
  return niceScale(Math.max(top * 1.08, 1024));
}

// 0 on the bottom pixel row, the scale 13 px below the top.
export function chartY(value, scale, height) {
  return height - 1 - (Math.min(value, scale) / scale) * (height - 14);
}

export function chartX(t, newest, width) {
  return width - ((newest - t) / CHART_WINDOW_MS) * width;
}

// The samples that take part in the chart, with their x positions.
export function chartPoints(samples, width) {
  if (!samples.length) return [];
  const newest = samples[samples.length - 1].t;
  const points = [];
  for (const sample of samples) {
    const x = chartX(sample.t, newest, width);
    if (x >= -4) points.push({ x, sample });
  }
  return points;
}

// The earliest of the points nearest to x.
export function nearestPoint(points, x) {
  let best = null;
  for (const point of points) {
    if (best === null || Math.abs(point.x - x) < Math.abs(best.x - x)) best = point;
  }
  return best;
}

// The legend's entries, one per route: its speed and its share of the sum of
// the speeds shown. While a sample is hovered the speeds are that sample's; a
// route the sample does not know shows its current speed. The shares are of
// that sum, not of the job's own rate, which is smoothed apart from the
// routes' and can be far from their sum; rounded so that they add up to 100.
export function legendEntries(routes, { running, hovered }) {
  const speeds = routes.map((route) => {
    const fromSample = hovered?.routes?.[route.id];
    return typeof fromSample === "number" ? fromSample : running ? route.rate : 0;
  });
  const sum = speeds.reduce((a, b) => a + (b > 0 ? b : 0), 0);
  if (!(sum > 1)) return speeds.map((speed) => ({ speed, share: "—" }));
  const exact = speeds.map((speed) => (Math.max(0, speed) / sum) * 100);
  const whole = exact.map(Math.floor);
  // Largest remainders first, the earlier route on a tie.
  const order = exact.map((_, i) => i).sort((a, b) => exact[b] - whole[b] - (exact[a] - whole[a]) || a - b);
  let left = 100 - whole.reduce((a, b) => a + b, 0);
  for (const i of order) {
    if (left <= 0) break;
    whole[i] += 1;
    left -= 1;
  }
  return speeds.map((speed, i) => ({ speed, share: `${whole[i]}%` }));
}
