// The page's one input line and the message line under it. While shown it
// also owns two page-wide shortcuts: "/" or Ctrl+L focus the input, and links
// pasted outside a text field are added at once.
import { onCleanup, onMount } from "solid-js";
import { addLinks, runCommand, splitLinks } from "./command_bar.js";
import { ui } from "./ui_state.js";

const isTextField = (target) => target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;

// Once the page has started: the window opens focused, and what is typed or
// pasted first (a link, "help") is for the bar. Focus the user has put
// somewhere already stays there.
export function focusCommandInput() {
  const input = document.getElementById("cmd-input");
  if (input && (document.activeElement === null || document.activeElement === document.body)) input.focus();
}

export default function CommandBar() {
  let input;

  function onSubmit(event) {
    event.preventDefault();
    const line = input.value;
    input.value = "";
    runCommand(line);
  }

  function onKeyDown(event) {
    const ctrlL = event.ctrlKey && (event.key === "l" || event.key === "L");
    if (ctrlL || (event.key === "/" && !isTextField(event.target))) {
      event.preventDefault();
      input.focus();
    }
  }

  function onPaste(event) {
    // The drawer over the page takes what is pasted, not the list behind it.
    if (isTextField(event.target) || ui.setupOpen) return;
    const text = event.clipboardData?.getData("text/plain") ?? "";
    if (splitLinks(text).length === 0) return;
    event.preventDefault();
    addLinks(text);
  }

  onMount(() => {
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("paste", onPaste);
  });
  onCleanup(() => {
    window.removeEventListener("keydown", onKeyDown);
    window.removeEventListener("paste", onPaste);
  });

  return (
    <form class="cmd" onSubmit={onSubmit}>
      <label class="prompt" for="cmd-input">
        kelp@lab <span>~ %</span>
      </label>
      <input
        id="cmd-input"
        ref={input}
        type="text"
        autocomplete="off"
        spellcheck={false}
        placeholder="paste a link, or type help"
        aria-describedby="cmd-out"
      />
      <span class="hint" aria-hidden="true">
        [ / ] focus · [ ↵ ] run
      </span>
      <output
        id="cmd-out"
        class="cmd-out"
        classList={{ bad: ui.currentMessage?.bad === true }}
        aria-live="polite"
        hidden={!ui.currentMessage}
      >
        {ui.currentMessage?.text}
      </output>
    </form>
  );
}
