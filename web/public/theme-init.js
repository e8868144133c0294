// Applies the saved look before the first paint, so the window never shows
// the wrong theme for a moment. Storage may be unavailable: the document's
// defaults then stay.
(function () {
  try {
    var root = document.documentElement;
    var theme = localStorage.getItem("kelp.theme");
    if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
    var accent = localStorage.getItem("kelp.accent");
    if (accent) root.setAttribute("data-accent", accent);
    if (localStorage.getItem("kelp.motion") === "reduced") root.setAttribute("data-motion", "reduced");
  } catch (e) {}
})();
