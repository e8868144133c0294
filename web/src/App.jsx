// The app frame. The header, command bar, list, detail panel, status bar and
// setup drawer grow inside it.
export default function App() {
  return (
    <div class="app">
      <header class="top">
        <h1 class="brand">KELP</h1>
      </header>
    </div>
  );
}
