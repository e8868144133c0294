import { render } from "solid-js/web";
import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./styles/tokens.css";
import "./styles/base.css";
import "./styles/frame.css";
import "./styles/list.css";
import "./styles/command_bar.css";
import "./styles/detail.css";
import "./styles/drawer.css";
import App from "./App.jsx";
import { focusCommandInput } from "./CommandBar.jsx";
import { showSelectedRow } from "./DownloadList.jsx";
import { startPage } from "./store.js";

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");
render(() => <App />, root);
startPage()
  .catch((err) => console.error("startup failed", err))
  .finally(() => {
    showSelectedRow();
    focusCommandInput();
  });
