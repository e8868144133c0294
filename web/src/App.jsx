// The app frame: header, command bar, the main area with the list and the
// detail panel, the status bar, and the setup drawer over it all while open.
import { Show } from "solid-js";
import CommandBar from "./CommandBar.jsx";
import DetailPanel from "./DetailPanel.jsx";
import DownloadList from "./DownloadList.jsx";
import Header from "./Header.jsx";
import SetupDrawer from "./SetupDrawer.jsx";
import StatusBar from "./StatusBar.jsx";
import { store } from "./store.js";
import { ui } from "./ui_state.js";

export default function App() {
  return (
    <div class="app">
      <Header />
      <CommandBar />
      <main class="main">
        <DownloadList />
        <DetailPanel />
      </main>
      <StatusBar />
      <Show when={ui.setupOpen && store.currentSettings !== null}>
        <SetupDrawer />
      </Show>
    </div>
  );
}
