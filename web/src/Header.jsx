import { formatRate } from "./format.js";
import { currentTheme, setTheme } from "./look.js";
import { countStatus, totalRate } from "./store.js";
import { openSetup } from "./ui_state.js";

export default function Header() {
  return (
    <header class="top">
      <h1 class="brand">KELP</h1>
      <p class="strap">MULTI-NETWORK DOWNLOADS · EVERY BYTE ACCOUNTED FOR</p>
      <div class="meters" aria-live="off">
        <span class="total">↓ {formatRate(totalRate())}</span>
        <span class="counts">
          {countStatus("running")} running · {countStatus("queued")} waiting
        </span>
        <button
          type="button"
          class="bar-btn"
          aria-label="Switch between dark and light"
          onClick={() => setTheme(currentTheme() === "dark" ? "light" : "dark")}
        >
          {currentTheme() === "dark" ? "[ DARK ]" : "[ LIGHT ]"}
        </button>
        <button type="button" class="bar-btn" aria-haspopup="dialog" onClick={(event) => openSetup(event.currentTarget)}>
          ⚙ Setup
        </button>
      </div>
    </header>
  );
}
