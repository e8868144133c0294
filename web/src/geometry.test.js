import { describe, expect, it } from "vitest";
import { niceScale } from "./format.js";
import {
  captionX,
  cellBar,
  cellBox,
  cellCoverage,
  chartPoints,
  chartScale,
  chartX,
  chartY,
  curvePoint,
  dashSpeed,
  legendEntries,
  mapGrid,
  nearestPoint,
  sampleStats,
  threadCurve,
  threadShare,
  threadsHeight,
  threadsLayout,
} from "./geometry.js";

const KiB = 1024;
const MiB = 1024 * KiB;

describe("file map grid", () => {
  it.each([
    // cells given, width, height -> cells, columns, rows
    { given: 0, width: 384, height: 76, cells: 256, columns: 42, rows: 7 },
    { given: 256, width: 100, height: 76, cells: 256, columns: 16, rows: 16 },
    { given: 256, width: 143, height: 76, cells: 256, columns: 16, rows: 16 },
    { given: 256, width: 144, height: 76, cells: 256, columns: 16, rows: 16 },
    { given: 256, width: 153, height: 76, cells: 256, columns: 17, rows: 16 },
    { given: 256, width: 576, height: 76, cells: 256, columns: 64, rows: 4 },
    { given: 256, width: 1200, height: 76, cells: 256, columns: 64, rows: 4 },
    { given: 10, width: 384, height: 76, cells: 10, columns: 42, rows: 1 },
  ])("$given cells at $width px: $columns columns, $rows rows", ({ given, width, height, cells, columns, rows }) => {
    const grid = mapGrid(given, width, height);
    expect([grid.cells, grid.columns, grid.rows]).toEqual([cells, columns, rows]);
    // Columns and gaps fill the width exactly.
    expect(grid.columns * grid.cellW + (grid.columns - 1)).toBeCloseTo(width);
  });

  it("keeps cells no taller than wide, and lays them out row by row", () => {
    const wide = mapGrid(256, 576, 76);
    expect(wide.cellW).toBeCloseTo((576 - 63) / 64);
    expect(wide.cellH).toBeCloseTo(wide.cellW);
    const tall = mapGrid(256, 100, 76);
    expect(tall.cellH).toBeCloseTo((76 - 15) / 16);
    expect(cellBox(wide, 0)).toEqual({ x: 0, y: 0 });
    expect(cellBox(wide, 65)).toEqual({ x: wide.cellW + 1, y: wide.cellH + 1 });
  });

  it.each([
    { map: [255, 51, 128, 0], k: 1, complete: false, coverage: 51 },
    { map: [255, 51, 128, 0], k: 3, complete: false, coverage: 0 },
    { map: [255], k: 7, complete: false, coverage: 0 },
    { map: [0, 0], k: 1, complete: true, coverage: 255 },
    { map: [], k: 200, complete: true, coverage: 255 },
  ])("cell $k of $map (complete: $complete) covers $coverage", ({ map, k, complete, coverage }) => {
    expect(cellCoverage(map, k, complete)).toBe(coverage);
  });

  it.each([
    { coverage: 0, width: 8, bar: null },
    { coverage: 255, width: 8, bar: { width: 8, alpha: 1 } },
    { coverage: 51, width: 10, bar: { width: 2, alpha: 0.45 } },
    { coverage: 1, width: 8, bar: { width: 1, alpha: 0.35 + 0.5 / 255 } },
  ])("a cell at $coverage gets $bar", ({ coverage, width, bar }) => {
    const got = cellBar(coverage, width);
    if (bar === null) return expect(got).toBeNull();
    expect(got.width).toBeCloseTo(bar.width);
    expect(got.alpha).toBeCloseTo(bar.alpha);
  });
});

describe("threads view", () => {
  it.each([
    { rate: 0, speed: 14 },
    { rate: 65536 * 9, speed: 36 },
    { rate: 65536 * 99, speed: 58 },
  ])("dashes of a route at $rate B/s move $speed px/s", ({ rate, speed }) => {
    expect(dashSpeed(rate)).toBeCloseTo(speed);
  });

  it.each([
    { routes: 0, height: 84 },
    { routes: 2, height: 84 },
    { routes: 3, height: 118 },
    { routes: 5, height: 186 },
  ])("is $height px high for $routes routes", ({ routes, height }) => {
    expect(threadsHeight(routes)).toBe(height);
  });

  it("spreads several routes from 16 px to 16 px above the bottom and centres one", () => {
    expect(threadsLayout(200, 84, 1).ys).toEqual([42]);
    expect(threadsLayout(200, 118, 3).ys).toEqual([16, 59, 102]);
    const narrow = threadsLayout(200, 84, 2);
    expect([narrow.labelEnd, narrow.lineStart, narrow.merge]).toEqual([88, 98, { x: 166, y: 42 }]);
    expect(threadsLayout(400, 84, 2).labelEnd).toBe(132);
  });

  it("bends each line from its own height into the merge point", () => {
    const layout = threadsLayout(300, 84, 2);
    // Start 142, merge 266: L = 124.
    expect(threadCurve(layout, 16)).toEqual({ from: [142, 16], c1: [204, 16], c2: [266 - 0.42 * 124, 42], to: [257, 42] });
  });

  // The caption ("COMBINED" in 9 px Geist Mono is about 43 px) stays clear of
  // every line's pixels, widest lines included, and inside the canvas. 159 px
  // is the view in the smallest window.
  it.each([
    { width: 159, routes: 2 },
    { width: 159, routes: 3 },
    { width: 159, routes: 6 },
    { width: 206, routes: 2 },
    { width: 206, routes: 4 },
    { width: 300, routes: 3 },
  ])("keeps the caption off the lines at $width px with $routes routes", ({ width, routes }) => {
    const layout = threadsLayout(width, threadsHeight(routes), routes);
    const textWidth = 43.2;
    const x = captionX(layout, width, textWidth);
    expect(x + textWidth / 2).toBeLessThanOrEqual(width);
    const top = layout.merge.y - 14 - 4.5;
    const bottom = layout.merge.y - 14 + 4.5;
    for (const y of layout.ys) {
      const curve = threadCurve(layout, y);
      for (let i = 0; i <= 1000; i++) {
        const [px, py] = curvePoint(curve, i / 1000);
        const inside = px + 3 > x - textWidth / 2 && py + 3 > top && py - 3 < bottom;
        expect(inside, `line of ${y} at ${px},${py}`).toBe(false);
      }
    }
  });

  it("centres the caption 4 px left of the merge point where no line crosses it", () => {
    const one = threadsLayout(159, 84, 1);
    expect(captionX(one, 159, 32.4)).toBe(one.merge.x - 4);
    const wide = threadsLayout(460, 84, 2);
    expect(captionX(wide, 460, 43.2)).toBe(wide.merge.x - 4);
  });

  it.each([
    { route: { rate: 600, health: "active" }, total: 1000, share: 0.6 },
    { route: { rate: 2000, health: "active" }, total: 1000, share: 1 },
    { route: { rate: 1, health: "active" }, total: 1000, share: 0 },
    { route: { rate: 600, health: "retrying" }, total: 1000, share: 0 },
    { route: { rate: 5, health: "active" }, total: 0, share: 1 },
  ])("gives a line $share of the width range for $route.rate of $total", ({ route, total, share }) => {
    expect(threadShare(route, total)).toBeCloseTo(share);
  });
});

describe("throughput chart", () => {
  const samples = (totals, step = 1000) => totals.map((total, i) => ({ t: i * step, total, routes: {} }));

  it.each([
    { totals: [0, 0], scale: 1024 },
    { totals: [], scale: 1024 },
    { totals: [900], scale: 1024 },
    { totals: [1000, 3 * MiB], scale: 5 * MiB },
    { totals: [850 * KiB], scale: MiB },
    { totals: [2 * MiB], scale: 3 * MiB },
  ])("scales $totals to $scale", ({ totals, scale }) => {
    expect(chartScale(samples(totals), niceScale)).toBe(scale);
  });

  it.each([
    { value: 0, y: 111 },
    { value: 1024, y: 13 },
    { value: 512, y: 62 },
    { value: 4096, y: 13 },
  ])("puts $value of a 1 KiB scale at y $y in 112 px", ({ value, y }) => {
    expect(chartY(value, 1024, 112)).toBeCloseTo(y);
  });

  it("places the newest sample at the right edge and 60 s earlier at the left", () => {
    expect(chartX(60000, 60000, 300)).toBe(300);
    expect(chartX(0, 60000, 300)).toBe(0);
    expect(chartX(30000, 60000, 300)).toBe(150);
    // 61 s of samples at 1 s: the oldest lies 5 px past the left edge and drops out.
    const points = chartPoints(samples(Array(62).fill(1)), 300);
    expect(points.length).toBe(61);
    expect(points[0].x).toBeCloseTo(0);
  });

  it("hovers the nearest point, the earlier one on a tie", () => {
    const points = [{ x: 10 }, { x: 20 }, { x: 30 }];
    expect(nearestPoint(points, 24)).toBe(points[1]);
    expect(nearestPoint(points, 25)).toBe(points[1]);
    expect(nearestPoint(points, -50)).toBe(points[0]);
    expect(nearestPoint([], 3)).toBeNull();
  });

  it("takes peak and average from every sample", () => {
    expect(sampleStats([])).toEqual({ peak: 0, average: 0 });
    expect(sampleStats(samples([1, 5, 3]))).toEqual({ peak: 5, average: 3 });
  });
});

describe("legend", () => {
  const wired = { id: "eth0", rate: 300 };
  const wifi = { id: "wlan0", rate: 100 };
  const lte = { id: "wwan0", rate: 100 };
  it.each([
    { name: "running, current rates", routes: [wired, wifi], context: { running: true }, want: [[300, "75%"], [100, "25%"]] },
    { name: "not running", routes: [wired, wifi], context: { running: false }, want: [[0, "—"], [0, "—"]] },
    {
      name: "a hovered sample's rates",
      routes: [wired, wifi],
      context: { running: true, hovered: { total: 200, routes: { eth0: 50, wlan0: 150 } } },
      want: [[50, "25%"], [150, "75%"]],
    },
    {
      name: "a route the hovered sample predates keeps its current rate and its part of the sum",
      routes: [wired, wifi],
      context: { running: true, hovered: { total: 300, routes: { eth0: 300 } } },
      want: [[300, "75%"], [100, "25%"]],
    },
    {
      name: "a hovered sample's total far below its routes' sum does not push a share past 100",
      routes: [wired, wifi],
      context: { running: true, hovered: { total: 120, routes: { eth0: 296, wlan0: 46 } } },
      want: [[296, "87%"], [46, "13%"]],
    },
    {
      name: "thirds still add up to 100, the largest remainder first",
      routes: [wired, wifi, lte],
      context: { running: true, hovered: { total: 3, routes: { eth0: 100, wlan0: 100, wwan0: 100 } } },
      want: [[100, "34%"], [100, "33%"], [100, "33%"]],
    },
    {
      name: "an idle route beside a busy one",
      routes: [wired, { id: "wlan0", rate: 0 }],
      context: { running: true },
      want: [[300, "100%"], [0, "0%"]],
    },
    {
      name: "routes carrying 1 B/s together show no share",
      routes: [wired, wifi],
      context: { running: true, hovered: { total: 400, routes: { eth0: 1, wlan0: 0 } } },
      want: [[1, "—"], [0, "—"]],
    },
  ])("$name", ({ routes, context, want }) => {
    const entries = legendEntries(routes, context);
    expect(entries.map((e) => [e.speed, e.share])).toEqual(want);
  });
});
