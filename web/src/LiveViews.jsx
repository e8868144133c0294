// The selected download's live views: the file map, the threads view, the
// throughput chart inside the live-flow panel with its legend, and the
// networks table.
import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from "solid-js";
import { fitCanvas, redrawOnChange } from "./canvas.js";
import { drawChart, drawFileMap, drawThreads } from "./draw.js";
import { formatBytes, formatRate, routeColour, splitRate, UNKNOWN, verdictShort, visibleText } from "./format.js";
import { dashSpeed, legendEntries, routeState, threadsHeight } from "./geometry.js";
import Given from "./Given.jsx";
import { reducedMotion } from "./look.js";
import { speedStatsOf, store } from "./store.js";

export function FileMap(props) {
  let canvas;
  onMount(() => {
    const request = redrawOnChange(canvas, () => {
      const frame = fitCanvas(canvas);
      if (frame) drawFileMap(frame, props.map ?? [], props.complete);
    });
    createEffect(on(() => [props.complete, ...(props.map ?? [])], request, { defer: true }));
  });
  return <canvas ref={canvas} class="blockmap" role="img" aria-label={props.label} />;
}

const [pageVisible, setPageVisible] = createSignal(typeof document === "undefined" || !document.hidden);
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => setPageVisible(!document.hidden));
}

const DASH_CYCLE = 14;

export function ThreadsView(props) {
  let canvas;
  const offsets = new Map(); // route id -> px the dashes have travelled
  let last = performance.now();
  let loop = 0;

  const paint = () => {
    const frame = fitCanvas(canvas);
    if (frame) drawThreads(frame, props.routes, props.total, offsets);
  };

  function tick(now) {
    loop = requestAnimationFrame(tick);
    if (now - last < 48) return;
    const step = Math.min(0.1, (now - last) / 1000);
    last = now;
    for (const route of props.routes) {
      if (routeState(route) !== "active") continue;
      const travelled = (offsets.get(route.id) ?? 0) + step * dashSpeed(route.rate);
      offsets.set(route.id, travelled % DASH_CYCLE);
    }
    paint();
  }

  const stop = () => {
    if (loop) cancelAnimationFrame(loop);
    loop = 0;
  };

  onMount(() => {
    // A redraw for news or a resize shows the lines where they are and
    // starts the timing afresh.
    const request = redrawOnChange(canvas, () => {
      last = performance.now();
      paint();
    });
    // A download that stops sends no more samples: its lines still change.
    createEffect(on(() => `${JSON.stringify(props.routes)}|${props.total}|${props.live}`, request, { defer: true }));
    createEffect(() => {
      const animate = props.live && !reducedMotion() && pageVisible();
      stop();
      if (animate) {
        last = performance.now();
        loop = requestAnimationFrame(tick);
      }
    });
  });
  onCleanup(stop);

  const label = () => {
    const n = props.routes.length;
    return `${n} ${n === 1 ? "network" : "networks"} carrying ${formatRate(props.total)} together`;
  };
  return (
    <canvas
      ref={canvas}
      class="threads"
      role="img"
      aria-label={label()}
      style={{ height: `${threadsHeight(props.routes.length)}px` }}
    />
  );
}

export function ThroughputChart(props) {
  let canvas;
  let pointerX = null;
  let reported = null;

  const report = (hovered) => {
    const same = hovered === reported || (hovered && reported && hovered.sample === reported.sample && hovered.x === reported.x);
    if (same) return;
    reported = hovered;
    props.onHover(hovered);
  };

  let request = () => {};
  onMount(() => {
    request = redrawOnChange(canvas, () => {
      const frame = fitCanvas(canvas);
      if (!frame) return report(null);
      report(drawChart(frame, props.samples, props.routeIds, pointerX));
    });
    // Samples of a download that stops are dropped without a tick.
    createEffect(on(() => `${props.routeIds.join("\n")}|${props.running}`, request, { defer: true }));
  });

  const onMove = (event) => {
    pointerX = event.clientX - canvas.getBoundingClientRect().left;
    request();
  };
  const onLeave = () => {
    pointerX = null;
    request();
  };
  return (
    <canvas
      ref={canvas}
      class="chart"
      role="img"
      aria-label="Download speed over the last minute, split by network"
      onPointerMove={onMove}
      onPointerDown={onMove}
      onPointerLeave={onLeave}
      onPointerCancel={onLeave}
    />
  );
}

function linksText(route) {
  if (routeState(route) === "retrying") return " retrying";
  return ` ${route.connections} ${route.connections === 1 ? "link" : "links"}`;
}

export function LiveFlow(props) {
  const [hovered, setHovered] = createSignal(null);
  const routes = () => props.snapshot?.routes ?? [];
  const total = () => (props.running ? (props.snapshot?.rate ?? 0) : 0);
  // Null while nothing was measured: "0 B/s" would say it went nowhere.
  const stats = createMemo(() => {
    store.redrawTick;
    return speedStatsOf(props.id);
  });
  const statText = (key) => (stats() ? formatRate(stats()[key]) : UNKNOWN);
  const big = () => splitRate(total());
  const readout = () => {
    const h = hovered();
    return h ? `${Math.round(h.age)} s ago · ${formatRate(h.sample.total)}` : "";
  };
  const legend = createMemo(() => legendEntries(routes(), { running: props.running, hovered: hovered()?.sample ?? null }));

  return (
    <section class="flow">
      <h3 class="lbl">Live flow</h3>
      <div class="flow-top">
        <ThreadsView routes={routes()} total={total()} live={props.running && total() > 1} />
        {/* Divs for the flex items here: WebKitGTK leaves a span that is one
            out of the accessibility tree, and its text with it. */}
        <div class="flow-read">
          <div class="lbl">Total speed</div>
          {/* The unit's blank is a character, not only a margin: what is read
              aloud or copied is "1.1 MiB/s". */}
          <div class="big">
            {big()[0]}
            <small>{` ${big()[1]}`}</small>
          </div>
          <div class="sub">avg {statText("average")}</div>
          <div class="sub">peak {statText("peak")}</div>
          <Show when={props.running && props.snapshot}>
            <div class="sub limit" title="What currently holds the speed back">
              limit: {verdictShort(props.snapshot.verdict)}
            </div>
          </Show>
        </div>
      </div>
      <div class="flow-head">
        <div class="lbl">Throughput · last 60 s</div>
        <div class="flow-hover">{readout()}</div>
      </div>
      <div class="chart-frame">
        <ThroughputChart
          samples={props.samples}
          running={props.running}
          routeIds={routes().map((r) => r.id)}
          onHover={setHovered}
        />
        {/* Inside the frame: a chart scrolled into view above the panel's
            sticky footer brings its time axis with it. */}
        <div class="flow-axis">
          <div>60 s ago</div>
          <div>now</div>
        </div>
      </div>
      <ul class="flow-legend">
        <For each={routes()}>
          {(route, index) => {
            const entry = () => legend()[index()] ?? { speed: 0, share: "—" };
            return (
              <li>
                <span class="swatch" style={{ background: `var(${routeColour(index())})` }} />
                <span class="name">
                  <Given text={route.label} />
                  <small>{linksText(route)}</small>
                </span>
                <span class="num">{formatRate(entry().speed)}</span>
                <span class="num share">{entry().share}</span>
              </li>
            );
          }}
        </For>
      </ul>
    </section>
  );
}

export function NetworksTable(props) {
  return (
    <table class="nets">
      <thead>
        <tr>
          <th>Network</th>
          <th>Speed</th>
          <th>Links</th>
          <th>Carried</th>
        </tr>
      </thead>
      <tbody>
        <For each={props.routes}>
          {(route) => {
            const retrying = () => routeState(route) === "retrying";
            return (
              <tr classList={{ bad: retrying() }}>
                <td title={visibleText(route.error)}>
                  <Given text={route.label} />
                  <Show when={retrying()}>
                    <small>
                      {" retrying"}
                      <Show when={route.error}>
                        {": "}
                        <Given text={route.error} />
                      </Show>
                    </small>
                  </Show>
                </td>
                <td>{formatRate(route.rate)}</td>
                <td>{route.connections}</td>
                <td>{formatBytes(route.bytes)}</td>
              </tr>
            );
          }}
        </For>
      </tbody>
    </table>
  );
}
