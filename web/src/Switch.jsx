// An on/off switch that reads "[ON ]" or "[OFF]", with an optional label after it.
import { Show } from "solid-js";

export default function Switch(props) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      classList={{ on: props.checked }}
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.name}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="tag" classList={{ on: props.checked }} aria-hidden="true">
        {props.checked ? "[ON ]" : "[OFF]"}
      </span>
      <Show when={props.label}>{` ${props.label}`}</Show>
    </button>
  );
}
