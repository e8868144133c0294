// The drawer's look section: theme, accent colour and reduced motion, kept by
// the web view rather than the program.
import { Index } from "solid-js";
import { ACCENTS, currentAccent, currentTheme, reducedMotion, setAccent, setReducedMotion, setTheme } from "./look.js";
import Segmented from "./Segmented.jsx";
import Switch from "./Switch.jsx";

const SWATCH = { cyan: "#22d3ee", orange: "#ff7a17", green: "#39d98a", pink: "#ff2fb0", amber: "#ff9d00" };

export default function SetupLook() {
  return (
    <section class="drawer-sec">
      <h3 class="lbl">Look</h3>
      <Segmented
        name="Theme"
        value={currentTheme()}
        options={[
          { value: "dark", text: "Dark" },
          { value: "light", text: "Light" },
        ]}
        onChoose={setTheme}
      />
      <div class="swatches" role="radiogroup" aria-label="Accent colour">
        <Index each={ACCENTS}>
          {(accent) => (
            <button
              type="button"
              role="radio"
              data-swatch={accent()}
              aria-checked={currentAccent() === accent() ? "true" : "false"}
              onClick={() => setAccent(accent())}
            >
              <span class="dot" aria-hidden="true" style={{ background: SWATCH[accent()] }} />
              {` ${accent()}`}
            </button>
          )}
        </Index>
      </div>
      <Switch label="Reduce motion" checked={reducedMotion()} onChange={setReducedMotion} />
    </section>
  );
}
