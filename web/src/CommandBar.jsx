// The page's one input line and the message line under it. While shown it
// also owns two page-wide shortcuts: "/" or Ctrl+L focus the input, and links
// pasted outside a text field are added at once.
import { createSignal, onCleanup, onMount } from "solid-js";
import { addLinks, runCommand, splitLinks } from "./command_bar.js";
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

// The most lines the input shows of a pasted text before it scrolls.
const MAX_SHOWN_LINES = 5;

export default function CommandBar() {
  let input;
  // A text field of several lines, one high until a text of several lines
  // lands in it: a pasted text keeps its own line breaks, the only places
  // where its lines split (a one-line field would turn them into blanks).
  const [lines, setLines] = createSignal(1);
  const fit = () => setLines(Math.min(Math.max(input.value.split("\n").length, 1), MAX_SHOWN_LINES));

  function submit() {
    const line = input.value;
    input.value = "";
    fit();
    runCommand(line);
  }

  function onSubmit(event) {
    event.preventDefault();
    submit();
  }

  // Enter runs what the field holds, as in a one-line field; a line break
  // comes only with a pasted or dropped text.
  function onInputKey(event) {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    submit();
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
      <textarea
        id="cmd-input"
        ref={input}
        rows={lines()}
        wrap="off"
        autocomplete="off"
        spellcheck={false}
        placeholder="paste a link, or type help"
        aria-describedby="cmd-out"
        onKeyDown={onInputKey}
        onInput={fit}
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
