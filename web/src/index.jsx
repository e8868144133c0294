import { render } from "solid-js/web";
import "@fontsource-variable/geist";
import "@fontsource-variable/geist-mono";
import "./styles/tokens.css";
import "./styles/base.css";
import "./ipc.js";
import App from "./App.jsx";

const root = document.getElementById("root");
if (!root) throw new Error("missing #root");
render(() => <App />, root);
