import { formatRate } from "./format.js";
import { currentTheme, setTheme } from "./look.js";
import { countStatus, totalRate } from "./store.js";
import { openSetup } from "./ui_state.js";

export default function Header() {
  return (
    <header class="top">
      <h1 class="brand">KELP</h1>
      <p class="strap">MULTI-NETWORK DOWNLOADS · EVERY BYTE ACCOUNTED FOR</p>
      {/* Divs, not spans: WebKitGTK leaves a span that is a flex item out of
          the accessibility tree, and its text with it. */}
      <div class="meters" aria-live="off">
        <div class="total">↓ {formatRate(totalRate())}</div>
        <div class="counts">
          {countStatus("running")} running · {countStatus("queued")} waiting
        </div>
        <button
          type="button"
          class="bar-btn"
          aria-label="Switch between dark and light"
          aria-describedby="theme-now"
          onClick={() => setTheme(currentTheme() === "dark" ? "light" : "dark")}
        >
          {currentTheme() === "dark" ? "[ DARK ]" : "[ LIGHT ]"}
        </button>
        <span id="theme-now" hidden>
          {currentTheme()}
        </span>
        {/* No aria-haspopup: WebKitGTK makes any button that has one a combo box. */}
        <button type="button" class="bar-btn" onClick={(event) => openSetup(event.currentTarget)}>
          ⚙ Setup
        </button>
      </div>
    </header>
  );
}
