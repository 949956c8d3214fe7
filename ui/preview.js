// The rendered frame: the playhead's frame as the export will draw it.

import { invoke, sourceGoneAnswer } from "./bridge.js";
import { el, on, setShown, showError } from "./dom.js";
import { formatLabels, nbsp } from "./format.js";
import { isSourceShown } from "./intake.js";
import { latestOnly } from "./latest_only.js";
import { buildExportOptions, showSourceGone } from "./settings.js";
import { state } from "./state.js";

const previewDelayMs = 200;

const previewEndMargin = 0.05;

// A frame not back by then is waiting for the palette of the whole selection.
const paletteWaitMs = 500;

const previewRequests = latestOnly(previewDelayMs);

export function schedulePreview() {
  if (!state.videoInfo || !state.previewMode) return;
  const button = el("frame-preview");
  button.classList.add("is-loading");
  previewRequests.schedule(async (isLatest) => {
    const playhead = Number(el("playhead-range").value);
    // Past the start of the last frame there is nothing to render: at low frame rates that
    // is more than the fixed margin before the end.
    const fps = Number(state.videoInfo.fps);
    const tail = Math.max(previewEndMargin, fps > 0 ? 1 / fps : 0);
    const time = Math.max(0, Math.min(playhead, state.videoInfo.duration - tail));
    const options = buildExportOptions();
    // Drawn with the export's palette, which the first frame of a selection waits for.
    clearTimeout(paletteWaitTimer);
    if (options.format === "gif" || options.apngPalette) {
      paletteWaitTimer = setTimeout(() => {
        if (isLatest()) setShown(el("palette-wait"), true);
      }, paletteWaitMs);
    }
    let url;
    try {
      url = await invoke("render_preview_frame", { options, time });
    } catch (e) {
      if (!isLatest()) return;
      endPaletteWait();
      setPreviewMode(false);
      if (String(e) === sourceGoneAnswer) showSourceGone();
      else showError(el("edit-error"), String(e));
      return;
    }
    if (!isLatest()) return;
    endPaletteWait();
    const image = el("frame-preview-image");
    image.src = url;
    try {
      await image.decode();
    } catch {
      // A frame that cannot be decoded is still shown; the badge then reads 0 × 0.
    }
    if (!isLatest()) return;
    // Without a playable source (fallback mode) a click has nothing to return to.
    const back = isSourceShown() ? " · cliquer pour revenir à la vidéo" : "";
    el("frame-badge").textContent =
      `Rendu ${formatLabels[state.currentFormat]} ${image.naturalWidth} × ${image.naturalHeight}${nbsp}px${back}`;
    setShown(button, true);
    button.classList.remove("is-loading");
  });
}

let paletteWaitTimer = null;

function endPaletteWait() {
  clearTimeout(paletteWaitTimer);
  setShown(el("palette-wait"), false);
}

function hidePreview() {
  // A frame on its way is dropped.
  previewRequests.cancel();
  endPaletteWait();
  const button = el("frame-preview");
  setShown(button, false);
  button.classList.remove("is-loading");
  el("frame-preview-image").removeAttribute("src");
}

export function setPreviewMode(on) {
  state.previewMode = Boolean(on);
  el("render-toggle").setAttribute("aria-pressed", state.previewMode ? "true" : "false");
  if (state.previewMode) {
    el("video").pause();
    // Asking for the frame again retires the error of the last failed one.
    setShown(el("edit-error"), false);
    schedulePreview();
  } else {
    hidePreview();
  }
}

// The toggle shows or leaves the rendered frame; a click on the frame goes back to the video.
export function wirePreview() {
  on("render-toggle", "click", () => setPreviewMode(!state.previewMode));
  on("frame-preview", "click", () => {
    if (isSourceShown()) setPreviewMode(false);
  });
}
