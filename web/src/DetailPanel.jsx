// Everything about the selected download: where it stands, how fast it goes
// and why not faster, what is on disk, how the networks share the work, what
// went wrong, and the buttons that act on it. Built anew for each selection,
// updated in place while the same item changes.
import { createEffect, createMemo, Index, on, Show } from "solid-js";
import { client } from "./commands.js";
import CutText from "./CutText.jsx";
import { labelLine, notesOf, primaryAction, restartsNote, stats } from "./detail.js";
import { formatBytes, joinParts, percentDone, verdictText, visibleText } from "./format.js";
import Given, { Sentence } from "./Given.jsx";
import { FileMap, LiveFlow, NetworksTable } from "./LiveViews.jsx";
import { ASK_MS, askLabel, pressRemove, progressAtStake, shownName } from "./removal.js";
import { cannotResume, fileMapOf, samplesOf, store, toggleItem } from "./store.js";
import { holdRemovalAsk, showMessage, ui } from "./ui_state.js";

function Detail(props) {
  const item = props.item;
  const position = () => store.itemList.findIndex((entry) => entry.id === item.id) + 1;
  const complete = () => item.status === "completed";
  const mapLabel = () => `File map, ${Math.round(percentDone(item) ?? 0)} percent complete`;
  const firstLink = () => item.urls?.[0] ?? "";
  const onPrimary = () => {
    if (!complete()) return toggleItem(item);
    client.reveal(item.id).catch((err) => showMessage(String(err), true));
  };
  const onCopy = () => {
    navigator.clipboard
      .writeText(firstLink())
      .then(() => showMessage("Link copied."))
      .catch(() => {});
  };
  const onRemove = () => pressRemove(item, false);
  const onQuestion = () => pressRemove(item, true);
  const asking = () => ui.removalAsk?.id === item.id && progressAtStake(item);
  // The pointer or the focus coming to the question gives it its time again.
  const holdAsk = () => holdRemovalAsk(item.id, performance.now(), ASK_MS);
  // The focus that fell with the question goes back to the item's row.
  let questionFocused = false;
  createEffect(
    on(asking, (now) => {
      if (now || !questionFocused) return;
      questionFocused = false;
      queueMicrotask(() => {
        const fell = document.activeElement === null || document.activeElement === document.body;
        if (fell) document.querySelector(`.rows [data-id="${item.id}"]`)?.focus();
      });
    }),
  );

  return (
    <>
      <header class="head">
        <p class="lbl">{labelLine(position(), item)}</p>
        <h2 title={visibleText(item.file_name)}>
          <Given text={item.file_name} />
        </h2>
        <p class="dim url" title={visibleText(firstLink())}>
          <Given text={firstLink()} />
        </p>
        {/* What went wrong, also at the top: the error paragraph lies below
            the fold of a short window. */}
        <Show when={item.error}>
          <p class="reason" title={visibleText(item.error)}>
            <Given text={item.error} />
          </p>
        </Show>
        {/* Before Resume or Try again throws the bytes away. */}
        <Show when={(item.status === "paused" || item.status === "failed") && cannotResume(item)}>
          <p class="note restarts">{restartsNote(item.status)}</p>
        </Show>
      </header>
      <div class="stats">
        <Index each={stats(item)}>
          {(stat) => (
            // Divs: WebKitGTK leaves a span that is a flex item out of the
            // accessibility tree, and its text with it.
            <div class="stat">
              <div class="lbl">{stat().label}</div>
              <div class="val">{stat().value}</div>
              <Show when={joinParts(stat().sub)}>
                <CutText as="div" class="sub" parts={stat().sub} />
              </Show>
            </div>
          )}
        </Index>
      </div>
      <section class="section">
        <h3 class="lbl">File map</h3>
        {/* Between jobs, the map of the last one: its bytes are still there. */}
        <FileMap map={fileMapOf(item)} complete={complete()} label={mapLabel()} />
      </section>
      <LiveFlow
        id={item.id}
        snapshot={item.snapshot}
        running={item.status === "running"}
        samples={samplesOf(item.id)}
      />
      <Show when={item.snapshot}>
        {(snapshot) => (
          <section class="section networks">
            <h3 class="lbl">Networks</h3>
            <NetworksTable routes={snapshot().routes ?? []} />
            <p class="verdict">
              <span class="lbl">Limit</span> {verdictText(snapshot().verdict)}.
            </p>
            <Index each={notesOf(snapshot())}>
              {(note) => (
                <p class="note">
                  <Sentence text={note()} />
                </p>
              )}
            </Index>
          </section>
        )}
      </Show>
      <Show when={item.error}>
        <p class="err" role="alert">
          <Given text={item.error} />
        </p>
      </Show>
      <footer class="actions">
        <button type="button" class="primary" onClick={onPrimary}>
          {primaryAction(item.status)}
        </button>
        <button type="button" onClick={onCopy}>
          Copy link
        </button>
        <button type="button" class="danger" onClick={onRemove}>
          {complete() ? "Remove from list" : "Cancel and remove"}
        </button>
        {/* After the buttons for Tab, above them on the screen: the footer
            grows upwards, so the buttons stay where they were. */}
        <Show when={asking()}>
          <button
            type="button"
            class="ask question"
            // Named whole: the text read from its lines loses the blank
            // where it wraps before the name.
            aria-label={askLabel(item)}
            onClick={onQuestion}
            onPointerEnter={holdAsk}
            onFocus={() => {
              questionFocused = true;
              holdAsk();
            }}
          >
            {/* Two lines at most, whatever the name: a taller footer would
                cover the figures of a short panel. The name gives way. */}
            <span class="what">Delete {formatBytes(item.done)} of progress of </span>
            <span class="whose">
              <bdi>{shownName(item)}</bdi>?
            </span>
          </button>
        </Show>
      </footer>
    </>
  );
}

export default function DetailPanel() {
  let panel;
  const selected = createMemo(() => store.itemList.find((item) => item.id === ui.selectedId));
  // Another item opens at its top, not where the last one was scrolled to.
  createEffect(on(selected, () => panel && (panel.scrollTop = 0), { defer: true }));
  return (
    <aside ref={panel} class="detail" aria-label="Selected download">
      <Show keyed when={selected()} fallback={<p class="dim pad">Select a download to see how it is doing.</p>}>
        {(item) => <Detail item={item} />}
      </Show>
    </aside>
  );
}
