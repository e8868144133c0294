// The queue: one row per download in queue order, keyed by the item so an
// update re-renders only the cells that changed.
import { createMemo, createSignal, For, onCleanup, Show } from "solid-js";
import { subscribeEvent } from "./commands.js";
import { formatBytes, formatEta, formatPercent, formatRate, hostOf, percentDone, stateTag, visibleText } from "./format.js";
import CutText from "./CutText.jsx";
import Given from "./Given.jsx";
import { focusCommandInput } from "./CommandBar.jsx";
import { pressRemove } from "./removal.js";
import { rowName } from "./spoken.js";
import { store, toggleItem } from "./store.js";
import { select, ui } from "./ui_state.js";

// The small line's parts for fitParts: the host gives way first (it rarely
// tells two rows apart), then the count of sources, then the size.
function subParts(item) {
  const count = item.urls?.length ?? 0;
  return [
    { text: hostOf(item.urls?.[0]), cut: true, yields: 0 },
    { text: count > 1 ? `${count} sources` : "", sep: " · ", yields: 1 },
    { text: formatBytes(item.done), sep: " · " },
    { text: typeof item.size === "number" ? formatBytes(item.size) : "", sep: " / ", yields: 2 },
  ];
}

function Row(props) {
  const item = props.item;
  const selected = () => ui.selectedId === item.id;
  const percent = () => percentDone(item);
  const running = () => item.status === "running";
  return (
    <li
      role="option"
      class="row"
      classList={{ [item.status]: true, sel: selected() }}
      aria-selected={selected() ? "true" : "false"}
      tabIndex={selected() ? 0 : -1}
      data-id={item.id}
      aria-label={rowName(item)}
      onClick={() => select(item.id)}
      onDblClick={() => toggleItem(item)}
    >
      <span class="num">{String(props.index() + 1).padStart(2, "0")}</span>
      <div class="name">
        {/* The name sets its own direction, so that a right-to-left one
            overflows at its logical end, where the ellipsis then stands. */}
        <div class="fname" dir="auto" title={item.file_name == null ? undefined : visibleText(item.file_name)}>
          {visibleText(item.file_name || hostOf(item.urls?.[0]))}
        </div>
        <CutText as="div" class="sub" parts={subParts(item)} />
      </div>
      <div class="prog">
        <div class="bar" aria-hidden="true">
          <div class="fill" style={{ width: `${percent() ?? 0}%` }} />
        </div>
        <span class="pct">{formatPercent(percent())}</span>
      </div>
      <div class="speed">
        <Show when={running()} fallback={<span class="dim">{item.status === "failed" ? "error" : "—"}</span>}>
          <span>{formatRate(item.snapshot?.rate)}</span>
          <small>{formatEta(item.snapshot?.eta_secs)}</small>
        </Show>
      </div>
      <span class="tag state">[{stateTag(item.status)}]</span>
    </li>
  );
}

function EmptyState() {
  return (
    <div class="empty">
      <pre class="art" aria-hidden="true">
        {"┌──────────────┐\n│  ░░░░░░░░░░  │\n└──────────────┘"}
      </pre>
      <p class="lead">Nothing here yet.</p>
      <p class="dim">Paste a link into the bar above and press Enter.</p>
    </div>
  );
}

export default function DownloadList() {
  let rows;
  const anySelected = createMemo(() => store.itemList.some((item) => item.id === ui.selectedId));
  // The width of the rows' scrollbar, kept by the captions too. A scrollbar
  // that comes or goes changes the rows' content box.
  const [gutter, setGutter] = createSignal(0);
  const watchGutter = (list) => {
    rows = list;
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setGutter(list.offsetWidth - list.clientWidth));
    observer.observe(list);
    onCleanup(() => {
      observer.disconnect();
      setGutter(0);
    });
  };

  function focusRow(id) {
    for (const row of rows?.children ?? []) {
      if (row.dataset.id === String(id)) {
        row.focus();
        return;
      }
    }
  }

  // With nothing selected (after a removal) a step starts from the gap the
  // removed item left: down takes the item that followed it, up the one
  // before it.
  function moveSelection(step) {
    const list = store.itemList;
    const at = list.findIndex((item) => item.id === ui.selectedId);
    const from = at >= 0 ? at : (ui.selectionGap ?? 0) - (step > 0 ? 1 : 0);
    const target = list[Math.min(Math.max(from + step, 0), list.length - 1)];
    if (!target) return;
    select(target.id);
    focusRow(target.id);
  }

  // The focus, which left with the row or the panel's button of the item
  // that went, goes to the list (nothing is selected there until the person
  // picks a row), or to the command bar once the list is empty, as at the
  // start. Focus the person has put elsewhere stays.
  subscribeEvent("removed", () => {
    // After the store's own handler, whichever was subscribed first.
    queueMicrotask(() => {
      const fell = document.activeElement === null || document.activeElement === document.body;
      if (!fell || ui.selectedId !== null) return;
      if (store.itemList.length === 0) focusCommandInput();
      else rows?.focus();
    });
  });

  function selectedItem() {
    return store.itemList.find((item) => item.id === ui.selectedId);
  }

  function onKeyDown(event) {
    const n = store.itemList.length;
    const item = selectedItem();
    switch (event.key) {
      case "ArrowDown":
        moveSelection(1);
        break;
      case "ArrowUp":
        moveSelection(-1);
        break;
      case "Home":
        moveSelection(-n);
        break;
      case "End":
        moveSelection(n);
        break;
      // With nothing selected these keys act on nothing, and scroll nothing
      // either.
      case " ":
      case "Enter":
        if (item) toggleItem(item);
        break;
      case "Delete":
        if (!item) break;
        // The question comes up in the panel: the focus goes with it, where
        // Delete pressed again cannot take it.
        if (pressRemove(item, false) === "ask") {
          queueMicrotask(() => document.querySelector(".actions .question")?.focus());
        }
        break;
      default:
        return;
    }
    event.preventDefault();
  }

  return (
    <section class="list" aria-label="Downloads">
      <div class="cols" aria-hidden="true" style={{ "--gutter": `${gutter()}px` }}>
        <span>No</span>
        <span>File</span>
        <span>Progress</span>
        <span>Speed</span>
        <span>State</span>
      </div>
      <Show when={store.itemList.length > 0} fallback={<EmptyState />}>
        <ul
          class="rows"
          role="listbox"
          aria-label="Downloads"
          // With no row selected the list itself is the stop in the tab
          // order (a resync can drop the selected item too), and where the
          // focus goes after a removal.
          tabIndex={anySelected() ? -1 : 0}
          ref={watchGutter}
          onKeyDown={onKeyDown}
        >
          <For each={store.itemList}>{(item, index) => <Row item={item} index={index} />}</For>
        </ul>
      </Show>
    </section>
  );
}

// The selected row scrolled into view: at the start, the row selected when
// the window last closed may lie below the fold.
export function showSelectedRow() {
  document.querySelector('.rows .row[aria-selected="true"]')?.scrollIntoView({ block: "nearest" });
}
