// Fields that show a stored value. Each is written again from the store on
// every sync(), except one the user is typing in: its text stays until the
// edit is committed.
import { onCleanup, onMount, splitProps } from "solid-js";

export function createFieldSync() {
  const fields = new Set();
  const field = (props) => {
    const entry = { el: null, dirty: false, shown: () => props.shown };
    fields.add(entry);
    onCleanup(() => fields.delete(entry));
    onMount(() => (entry.el.value = entry.shown()));
    const [, rest] = splitProps(props, ["shown", "onCommit"]);
    return (
      <input
        {...rest}
        ref={(el) => (entry.el = el)}
        onInput={() => (entry.dirty = true)}
        onChange={(event) => {
          entry.dirty = false;
          props.onCommit(event.currentTarget.value);
        }}
      />
    );
  };
  const sync = () => {
    for (const entry of fields) if (!entry.dirty && entry.el) entry.el.value = entry.shown();
  };
  return { Field: field, sync };
}
