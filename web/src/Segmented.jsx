// One choice out of a few, as a row of radio buttons.
import { For } from "solid-js";

export default function Segmented(props) {
  return (
    <div class="seg" role="radiogroup" aria-label={props.name}>
      <For each={props.options}>
        {(option) => (
          <button
            type="button"
            role="radio"
            aria-checked={props.value === option.value ? "true" : "false"}
            onClick={() => props.onChoose(option.value)}
          >
            {option.text}
          </button>
        )}
      </For>
    </div>
  );
}
