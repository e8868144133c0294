// Fields that show a stored value. Each is written again from the store on
// every sync(), except one the user is typing in: its text stays until the
// edit is committed. A field whose edit was refused is marked as such until
// an edit of it is taken or the stored value is written into it again.
import { createSignal, onCleanup, onMount, splitProps } from "solid-js";

export function createFieldSync() {
  const fields = new Set();
  // props.onCommit(text): resolves true when the edit was taken.
  const field = (props) => {
    const [refused, setRefused] = createSignal(false);
    const entry = { el: null, dirty: false, shown: () => props.shown, setRefused };
    fields.add(entry);
    onCleanup(() => fields.delete(entry));
    onMount(() => (entry.el.value = entry.shown()));
    const [, rest] = splitProps(props, ["shown", "onCommit"]);
    return (
      <input
        {...rest}
        ref={(el) => (entry.el = el)}
        aria-invalid={refused() ? "true" : undefined}
        onInput={() => (entry.dirty = true)}
        onChange={async (event) => {
          entry.dirty = false;
          const text = event.currentTarget.value;
          const taken = await props.onCommit(text);
          // Unless the field has moved on since.
          if (!entry.dirty && entry.el.value === text) setRefused(taken === false);
        }}
      />
    );
  };
  const sync = () => {
    for (const entry of fields) {
      if (entry.dirty || !entry.el) continue;
      entry.el.value = entry.shown();
      entry.setRefused(false);
    }
  };
  return { Field: field, sync };
}
