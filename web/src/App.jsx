// The app frame: header, command bar, the main area with the list (and the
// detail panel's column), and the status bar.
import CommandBar from "./CommandBar.jsx";
import DownloadList from "./DownloadList.jsx";
import Header from "./Header.jsx";
import StatusBar from "./StatusBar.jsx";

export default function App() {
  return (
    <div class="app">
      <Header />
      <CommandBar />
      <main class="main">
        <DownloadList />
        <aside class="detail" />
      </main>
      <StatusBar />
    </div>
  );
}
