// Intake: opening a video (dialog, drop, shortcut), the probe, and showing the source.

import { fileUrl, invoke, onDragDrop, openDialog } from "./bridge.js";
import { el, on, setRange, setShown, showError } from "./dom.js";
import { baseName, formatClock, nbsp } from "./format.js";
import { latestOnly } from "./latest_only.js";
import { setPreviewMode } from "./preview.js";
import { state } from "./state.js";
import { refreshPlayheadText, refreshSelection } from "./timeline.js";
import { showView } from "./views.js";

export const acceptedExtensions = [
  "mp4", "m4v", "mov", "mkv", "webm", "avi", "mpg", "mpeg",
  "ts", "mts", "m2ts", "flv", "3gp", "gif", "png", "apng",
];

// Images go to an <img>, never to the <video>: WebKit's media pipeline spins on them.
const imageExtensions = ["gif", "png", "apng"];

function extensionOf(path) {
  const text = String(path);
  return text.slice(text.lastIndexOf(".") + 1).toLowerCase();
}

export function isAcceptedVideo(path) {
  return acceptedExtensions.includes(extensionOf(path));
}

function isImageInput(path) {
  return imageExtensions.includes(extensionOf(path));
}

function fpsMaximum(fps) {
  const rounded = Number.isFinite(fps) ? Math.round(fps) : 30;
  return Math.min(30, Math.max(5, rounded));
}

// Intake errors go where the user looks: the editor when it is open, else the drop view.
function showIntakeError(text) {
  showError(el(el("edit-view").hidden ? "drop-error" : "edit-error"), text);
}

// Drops can come faster than probes answer, and answers come in the order their work ends:
// only the latest video asked for may fill the editor, or a slow earlier probe would show a
// video the user has already replaced.
const openings = latestOnly();

export function openVideo(path) {
  return openings.start((isLatest) => openLatest(path, isLatest));
}

async function openLatest(path, isLatest) {
  const dropZone = el("drop-zone");
  setShown(el("drop-error"), false);
  setShown(el("edit-error"), false);
  if (!isAcceptedVideo(path)) {
    showIntakeError("Ce fichier ne semble pas être une vidéo.");
    return;
  }
  dropZone.disabled = true;
  let info;
  try {
    info = await invoke("probe_video", { path });
  } catch (e) {
    if (isLatest()) showIntakeError(String(e));
    return;
  } finally {
    if (isLatest()) dropZone.disabled = false;
  }
  if (!isLatest()) return;
  state.videoInfo = info;
  state.currentPath = path;
  fillEditor(path, info);
}

function fillEditor(path, info) {
  setPreviewMode(false);

  const d = info.duration;
  for (const id of ["start-range", "end-range", "playhead-range", "start-input", "end-input"]) {
    el(id).max = String(d);
  }
  setRange(el("start-range"), 0);
  setRange(el("end-range"), d);
  setRange(el("playhead-range"), 0);
  refreshPlayheadText();

  el("file-name").textContent = baseName(path);
  el("file-meta").textContent =
    `${info.width} × ${info.height} · ${Math.round(info.fps)}${nbsp}i/s · ${formatClock(d)}`;

  // Each video starts from the default rate, within its own: a slow clip must not cap the next.
  const fpsRange = el("fps-range");
  const maximum = fpsMaximum(info.fps);
  fpsRange.max = String(maximum);
  fpsRange.value = String(Math.min(Number(fpsRange.defaultValue), maximum));
  el("fps-value").textContent = fpsRange.value;

  refreshAlpha();
  showSource(path);
  // WebKit draws a transparent video opaque (its VP8 and VP9 decoders drop the alpha plane
  // unless GStreamer's alpha decoders are installed): the rendered frame shows the transparency
  // the export keeps, on the checkerboard, and the toggle still leads to the live video.
  if (info.hasAlpha && !isImageInput(path)) setPreviewMode(true);

  refreshSelection();
  showView("edit");
}

export async function pickVideo() {
  let picked;
  try {
    picked = await openDialog({
      multiple: false,
      directory: false,
      filters: [{ name: "Vidéos", extensions: acceptedExtensions }],
    });
  } catch (e) {
    showError(el("drop-error"), String(e));
    return;
  }
  if (typeof picked === "string") await openVideo(picked);
}

export function refreshAlpha() {
  const hasAlpha = Boolean(state.videoInfo && state.videoInfo.hasAlpha);
  el("video").parentElement.classList.toggle("has-alpha", hasAlpha);
  setShown(el("alpha-badge"), hasAlpha);
  // Each notice speaks of its own tab's format.
  setShown(el("gif-alpha-hint"), hasAlpha && state.currentFormat === "gif");
  setShown(el("alpha-status"), state.currentFormat === "apng");
  let status = "Cette vidéo n'a pas de transparence : l'APNG sera opaque.";
  if (hasAlpha) {
    status = "Transparence détectée : elle sera conservée dans l'APNG.";
  } else if (state.videoInfo && state.videoInfo.alphaUnsupported) {
    status =
      "Cette vidéo WebM contient de la transparence, mais elle n'est pas encore prise en charge : l'APNG sera opaque.";
  }
  el("alpha-status").textContent = status;
}

function handleDragDrop(event) {
  const dropZone = el("drop-zone");
  const { type } = event;
  const paths = Array.isArray(event.paths) ? event.paths : [];
  if (type === "enter" || type === "over") {
    dropZone.classList.add("is-over");
    return;
  }
  if (type !== "leave" && type !== "drop") return;
  dropZone.classList.remove("is-over");
  if (type === "drop" && paths.length > 0 && el("result-view").hidden) openVideo(paths[0]);
}

// The source goes to the <video>, or for an image input to the <img>, which animates a GIF or
// an APNG by itself; the other element is emptied so that no stale picture stays behind.
function showSource(path) {
  const video = el("video");
  const image = el("source-image");
  const url = fileUrl(path);
  setShown(el("video-fallback"), false);
  el("frame-preview").classList.remove("is-static");
  if (isImageInput(path)) {
    removeVideoSource();
    setShown(video, false);
    image.src = url;
    setShown(image, true);
    // An image cannot be played from a given time: the rendered frame shows the playhead.
    el("play-button").disabled = true;
  } else {
    removeImageSource();
    setShown(image, false);
    setShown(video, true);
    el("play-button").disabled = false;
    video.src = url;
  }
}

export function isSourceShown() {
  return !el("video").hidden || !el("source-image").hidden;
}

export function isImageShown() {
  return !el("source-image").hidden;
}

// WebKit cannot show this source: the badge says so, and the rendered frame stands in for it.
function showRenderedInstead() {
  setShown(el("video"), false);
  setShown(el("source-image"), false);
  setShown(el("video-fallback"), true);
  el("frame-preview").classList.add("is-static");
  el("play-button").disabled = true;
  if (state.videoInfo) setPreviewMode(true);
}

function handleSourceError(event) {
  // Taking the source away is not a playback failure.
  if (!event.target.getAttribute("src")) return;
  showRenderedInstead();
}

// Some containers (H.264 or VP9 in AVI) open in WebKit with their duration but never a picture,
// and without an error: a video still without a width a moment after its metadata is one WebKit
// cannot show.
const pictureWaitMs = 1500;

function checkPictureSoon() {
  const video = el("video");
  const src = video.getAttribute("src");
  if (!src || video.videoWidth > 0) return;
  setTimeout(() => {
    if (video.getAttribute("src") === src && !video.hidden && video.videoWidth === 0) {
      showRenderedInstead();
    }
  }, pictureWaitMs);
}

function removeVideoSource() {
  const video = el("video");
  if (!video.getAttribute("src")) return;
  video.removeAttribute("src");
  // Without load() the element keeps the old resource (and keeps the file open).
  if (typeof video.load === "function") video.load();
}

function removeImageSource() {
  el("source-image").removeAttribute("src");
}

// Back to the drop view ("Autre vidéo", "Nouvelle vidéo"); the video's data stays until the
// next probe replaces it.
export function leaveForDropView() {
  setPreviewMode(false);
  el("video").pause();
  removeVideoSource();
  removeImageSource();
  showView("drop");
}

export function wireIntake() {
  on("drop-zone", "click", () => pickVideo());
  onDragDrop(handleDragDrop);
  on("video", "error", handleSourceError);
  on("video", "loadedmetadata", checkPictureSoon);
  on("source-image", "error", handleSourceError);
  on("video", "loadeddata", () => {
    el("play-button").disabled = false;
  });
  on("back-button", "click", leaveForDropView);
}
