// Everything about the selected download: where it stands, how fast it goes
// and why not faster, what is on disk, how the networks share the work, what
// went wrong, and the buttons that act on it. Built anew for each selection,
// updated in place while the same item changes.
import { createMemo, Index, Show } from "solid-js";
import { client } from "./commands.js";
import CutText from "./CutText.jsx";
import { labelLine, notesOf, primaryAction, stats } from "./detail.js";
import { percentDone, verdictText } from "./format.js";
import { FileMap, LiveFlow, NetworksTable } from "./LiveViews.jsx";
import { samplesOf, showMessage, store, toggleItem } from "./store.js";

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
  const onRemove = () => client.remove(item.id, false).catch(() => {});

  return (
    <>
      <header class="head">
        <p class="lbl">{labelLine(position(), item)}</p>
        <h2 title={item.file_name ?? ""}>{item.file_name ?? ""}</h2>
        <p class="dim url" title={firstLink()}>
          {firstLink()}
        </p>
      </header>
      <div class="stats">
        <Index each={stats(item)}>
          {(stat) => (
            <div class="stat">
              <span class="lbl">{stat().label}</span>
              <span class="val">{stat().value}</span>
              <Show when={stat().sub}>
                <CutText class="sub" text={stat().sub} />
              </Show>
            </div>
          )}
        </Index>
      </div>
      <section class="section">
        <h3 class="lbl">File map</h3>
        <FileMap map={item.snapshot?.map ?? []} complete={complete()} label={mapLabel()} />
      </section>
      <LiveFlow snapshot={item.snapshot} running={item.status === "running"} samples={samplesOf(item.id)} />
      <Show when={item.snapshot}>
        {(snapshot) => (
          <section class="section networks">
            <h3 class="lbl">Networks</h3>
            <NetworksTable routes={snapshot().routes ?? []} />
            <p class="verdict">
              <span class="lbl">Limit</span> {verdictText(snapshot().verdict)}.
            </p>
            <Index each={notesOf(snapshot())}>{(note) => <p class="note">{note()}</p>}</Index>
          </section>
        )}
      </Show>
      <Show when={item.error}>
        <p class="err" role="alert">
          {item.error}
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
      </footer>
    </>
  );
}

export default function DetailPanel() {
  const selected = createMemo(() => store.itemList.find((item) => item.id === store.selectedId));
  return (
    <aside class="detail" aria-label="Selected download">
      <Show keyed when={selected()} fallback={<p class="dim pad">Select a download to see how it is doing.</p>}>
        {(item) => <Detail item={item} />}
      </Show>
    </aside>
  );
}
