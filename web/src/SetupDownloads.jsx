// The drawer's downloads section: the folder, how many at once, the speed limit.
import { client } from "./commands.js";
import CutText from "./CutText.jsx";
import { visibleText } from "./format.js";
import { commitCount, commitSpeedLimit, rateFieldText } from "./setup.js";
import { saveSettings, store } from "./store.js";
import { showMessage } from "./ui_state.js";

async function changeFolder() {
  const dir = store.currentSettings.download_dir;
  let picked;
  try {
    picked = await client.chooseFolder(dir);
  } catch (err) {
    return showMessage(String(err), true);
  }
  if (typeof picked === "string" && picked !== "") await saveSettings({ download_dir: picked });
}

// props.Field: the drawer's synced field (field_sync.jsx).
export default function SetupDownloads(props) {
  const Field = props.Field;
  const settings = () => store.currentSettings;
  return (
    <section class="drawer-sec">
      <h3 class="lbl">Downloads</h3>
      <div class="field" role="group" aria-labelledby="save-to">
        <span id="save-to">Save to</span>
        <div class="path">
          <CutText as="code" class="grow" title={visibleText(settings().download_dir)} text={visibleText(settings().download_dir)} />
          <button type="button" onClick={changeFolder}>
            Change
          </button>
        </div>
      </div>
      <label class="field">
        <span>At the same time</span>
        <Field
          type="number"
          name="max_concurrent"
          min="1"
          max="16"
          shown={String(settings().max_concurrent)}
          onCommit={(text) => commitCount("max_concurrent", "At the same time", text, 16)}
        />
      </label>
      <label class="field">
        <span>Most links per network</span>
        <Field
          type="number"
          name="connections_per_network"
          min="1"
          max="64"
          shown={String(settings().connections_per_network)}
          onCommit={(text) => commitCount("connections_per_network", "Most links per network", text, 64)}
        />
      </label>
      <label class="field">
        <span>Speed limit</span>
        <Field
          type="text"
          name="speed_limit"
          placeholder="off"
          autocomplete="off"
          spellcheck={false}
          shown={rateFieldText(settings().speed_limit)}
          onCommit={commitSpeedLimit}
        />
      </label>
    </section>
  );
}
