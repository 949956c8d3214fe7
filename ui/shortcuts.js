// The keyboard shortcuts of the page.

import { el } from "./dom.js";
import { pickVideo } from "./intake.js";
import { setPreviewMode } from "./preview.js";
import { state } from "./state.js";
import { togglePlayback } from "./timeline.js";
import { shownView } from "./views.js";

// Controls that take Space themselves: typing, opening a list, pressing a button or a box.
function takesSpace(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target.matches("textarea, select, button")) return true;
  return target.matches("input") && target.type !== "range";
}

// Ctrl+O opens a video, Ctrl+Entrée exports, Échap cancels an export or leaves the rendered
// frame, Espace plays and pauses. The controls' titles say so.
export function handleShortcut(event) {
  if (event.defaultPrevented || event.altKey || event.metaKey) return;
  const view = shownView();
  const key = event.key;
  if (event.ctrlKey && (key === "o" || key === "O")) {
    event.preventDefault();
    // As with a drop: the result view, an export running, keeps its place.
    if (view !== "result" && !el("drop-zone").disabled) pickVideo();
    return;
  }
  if (event.ctrlKey && key === "Enter") {
    if (view !== "edit") return;
    event.preventDefault();
    // A time or size being typed is taken first, as leaving its field would.
    const active = document.activeElement;
    if (active instanceof HTMLInputElement && active.type !== "range") {
      active.dispatchEvent(new Event("change", { bubbles: true }));
    }
    el("export-button").click();
    return;
  }
  if (event.ctrlKey) return;
  if (key === "Escape") {
    if (view === "result" && !el("progress-block").hidden) {
      event.preventDefault();
      el("cancel-button").click();
    } else if (view === "edit" && state.previewMode) {
      event.preventDefault();
      setPreviewMode(false);
    }
    return;
  }
  if (key === " " && view === "edit" && !takesSpace(event.target)) {
    event.preventDefault();
    if (!el("play-button").disabled) togglePlayback();
  }
}
