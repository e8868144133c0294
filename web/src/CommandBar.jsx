// The page's one input line and the message line under it. While shown it
// also owns two page-wide shortcuts: "/" or Ctrl+L focus the input, and links
// pasted outside a text field are added at once.
import { onCleanup, onMount } from "solid-js";
import { addLinks, inputLine, runCommand, splitLinks } from "./command_bar.js";
import { Sentence } from "./Given.jsx";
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

  // A text of several lines lands in the input with its line breaks kept as
  // marks: the field itself would make them blanks, and "a | b" on one line
  // would then take the other lines' links as its mirrors.
  function insertLines(event, data) {
    const text = data?.getData("text/plain") ?? "";
    if (!/[\r\n]/.test(text)) return;
    event.preventDefault();
    input.focus();
    const line = inputLine(text);
    // As typed, so that undo takes it back; the field's own insert where
    // the editing command is not there.
    if (!document.execCommand?.("insertText", false, line)) {
      input.setRangeText(line, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, "end");
    }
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
        onPaste={(event) => insertLines(event, event.clipboardData)}
        onDrop={(event) => insertLines(event, event.dataTransfer)}
      />
      {/* Which key focuses the bar says nothing while the bar has the focus. */}
      <span class="hint" aria-hidden="true">
        <span class="focus-hint">[ / ] focus · </span>[ ↵ ] run
      </span>
      <output
        id="cmd-out"
        class="cmd-out"
        classList={{ bad: ui.currentMessage?.bad === true }}
        aria-live="polite"
        hidden={!ui.currentMessage}
      >
        <Sentence text={ui.currentMessage?.text} />
      </output>
    </form>
  );
}
