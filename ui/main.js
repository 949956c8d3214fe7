// The page script of ZELVO GIF, in sections that each wire their own controls: the intake of a
// video, the timeline with the rendered frame, the settings with the size estimate, the result.
// Every outside text (file names, paths, error texts) goes into the page through textContent.

export const acceptedExtensions = [
  "mp4", "m4v", "mov", "mkv", "webm", "avi", "mpg", "mpeg",
  "ts", "mts", "m2ts", "flv", "3gp", "gif", "png", "apng",
];

// Images go to an <img>, never to the <video>: WebKit's media pipeline spins on them.
const imageExtensions = ["gif", "png", "apng"];

const formatLabels = { gif: "GIF", apng: "APNG" };

const views = { drop: "drop-view", edit: "edit-view", result: "result-view" };

const ditherHints = {
  sierra2_4a: "Bon compromis : dégradés doux et grain discret. Le meilleur choix dans la plupart des cas.",
  floyd_steinberg:
    "Dégradés les plus fidèles, mais grain plus visible et fichier un peu plus lourd. Idéal pour les vidéos filmées.",
  bayer: "Trame régulière en petits motifs, à l'aspect « rétro ». Donne les fichiers les plus légers.",
  none: "Aucun mélange de couleurs : aplats nets, mais dégradés en bandes. Idéal pour les logos, captures d'écran et dessins animés.",
};

const apngColorHints = {
  full: "Qualité identique à la vidéo, transparence progressive (ombres, contours adoucis). Fichier plus lourd.",
  palette: "Fichier bien plus léger, mais la transparence n'a qu'un niveau : les bords adoucis deviennent nets.",
};

// The export's answer after cancel_conversion: a silent return to the editor, not a failure.
const cancelledAnswer = "cancelled";
// The native side's answer, to any command, when the video opened is no longer at its path.
const sourceGoneAnswer =
  "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";

const longSelectionSeconds = 15;
const heavyBytes = 10485760;
const estimateDelayMs = 400;
const previewDelayMs = 200;
const minimumGap = 0.1;
const previewEndMargin = 0.05;
// A frame not back by then is waiting for the palette of the whole selection.
const paletteWaitMs = 500;
// The size limit: a page setting for the app's run only, never stored. Its Mo is the one
// every size on the page is written in (formatSize), so a size reads the same beside a limit.
const limitUnit = 1048576;
const largestLimitMo = 1000000;
// Between a number and its unit (and after "≈"), so that a line never breaks inside a size.
const nbsp = "\u00a0";

// Page state. What the tests read is exported as live bindings.
export let currentPath = "";
export let videoInfo = null;
export let lastOutputPath = "";
export let previewMode = false;
let currentFormat = "gif";
let shownEstimate = null; // bytes of the estimate the line shows, with the options it is for
let knownEstimate = null; // what the last "Ajuster" measured: { key, bytes }
let floorsNote = null; // { key, limit, bytes } when even the floors did not fit

// ---------------------------------------------------------------- shared helpers

const el = (id) => document.getElementById(id);
const native = () => window.__ZELVO__;

function on(id, type, handler) {
  el(id).addEventListener(type, handler);
}

function setShown(element, shown) {
  element.hidden = !shown;
}

function showError(element, text) {
  element.textContent = text;
  setShown(element, true);
}

// Native calls answer in the order their work ends, so of each kind of request only the latest
// may show its answer. `schedule` sends after a pause of `delayMs` since its last call (a burst
// of changes sends one request), `start` sends at once; each retires every earlier request, as
// `cancel` does. A request is handed `isLatest` and tests it after every wait.
function latestOnly(delayMs = 0) {
  let timer = null;
  let latest = 0;
  const retire = () => {
    clearTimeout(timer);
    timer = null;
    latest += 1;
    return latest;
  };
  const checkFor = (number) => () => number === latest;
  return {
    cancel: retire,
    start: (request) => request(checkFor(retire())),
    schedule(request) {
      const isLatest = checkFor(retire());
      timer = setTimeout(() => {
        timer = null;
        request(isLatest);
      }, delayMs);
    },
  };
}

// The value a range input keeps for v: inside [min, max] on the grid of its step, as the
// browser sanitises it. Done here too so that the script never depends on the engine for it.
function rangeValue(input, v) {
  const min = Number(input.min) || 0;
  const max = input.max === "" ? 100 : Number(input.max);
  const step = Number(input.step) || 1;
  const decimals = (String(input.step).split(".")[1] || "").length;
  const onGrid = (x) => Number((min + x * step).toFixed(decimals));
  let value = Math.min(Math.max(v, min), max);
  value = onGrid(Math.round((value - min) / step));
  if (value > max) value = onGrid(Math.floor((max - min) / step));
  return Math.max(value, min);
}

function setRange(input, v) {
  input.value = String(rangeValue(input, v));
}

// A decimal as the page writes it: the French comma, at least one decimal and at most
// `decimals`, so that a time on the 0.01 s grid reads as it is sent (12,75, 12,5, 3,0).
function decimalText(value, decimals) {
  const text = Number(value.toFixed(decimals)).toFixed(decimals).replace(/(\.\d)(\d*?)0+$/, "$1$2");
  return text.replace(".", ",");
}

// A time as m:ss,d; `exact` keeps the hundredths of the 0.01 s grid instead of the tenth.
export function formatClock(seconds, exact = false) {
  // Round first, so that 59.96 s reads 1:00,0 and never 0:60,0.
  const value = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const decimals = exact ? 2 : 1;
  const scale = 10 ** decimals;
  const units = Math.round(Number(value.toFixed(decimals)) * scale);
  const minutes = Math.floor(units / (60 * scale));
  const rest = (units - minutes * 60 * scale) / scale;
  return `${minutes}:${rest < 10 ? "0" : ""}${decimalText(rest, decimals)}`;
}

export function formatSize(bytes) {
  if (bytes < 1048576) return `${Math.round(bytes / 1024)}${nbsp}Ko`;
  return `${(bytes / 1024 / 1024).toFixed(1).replace(".", ",")}${nbsp}Mo`;
}

export function baseName(path) {
  const pieces = String(path).split(/[/\\]/);
  return pieces[pieces.length - 1];
}

// A number as typed in the start, end and limit fields: the decimal comma and the point alike.
function parseDecimal(text) {
  const cleaned = String(text).trim().replace(",", ".");
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(cleaned)) return NaN;
  return Number(cleaned);
}

// A time as typed in the start and end fields: seconds (12,5) or minutes:seconds (1:05,5), as
// the selection line writes it. NaN for anything else.
export function parseTime(text) {
  const match = /^(?:(\d+):)?(\d*[.,]?\d*)$/.exec(String(text).trim());
  if (!match) return NaN;
  const seconds = parseDecimal(match[2]);
  if (!(seconds >= 0) || (match[1] !== undefined && (seconds >= 60 || !/^\d\d/.test(match[2])))) return NaN;
  return (match[1] === undefined ? 0 : Number(match[1]) * 60) + seconds;
}

// ---------------------------------------------------------------- views and intake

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

const errorIds = ["drop-error", "edit-error", "result-error"];

// An error left from another view is stale: every change of view clears them all.
export function showView(name) {
  for (const [view, id] of Object.entries(views)) setShown(el(id), view === name);
  for (const id of errorIds) setShown(el(id), false);
}

// Intake errors go where the user looks: the editor when it is open, else the drop view.
function showIntakeError(text) {
  showError(el(el("edit-view").hidden ? "drop-error" : "edit-error"), text);
}

export async function openVideo(path) {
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
    info = await native().invoke("probe_video", { path });
  } catch (e) {
    showIntakeError(String(e));
    return;
  } finally {
    dropZone.disabled = false;
  }
  videoInfo = info;
  currentPath = path;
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

  refreshSelection();
  showView("edit");
}

export async function pickVideo() {
  let picked;
  try {
    picked = await native().dialog.open({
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

function refreshAlpha() {
  const hasAlpha = Boolean(videoInfo && videoInfo.hasAlpha);
  el("video").parentElement.classList.toggle("has-alpha", hasAlpha);
  setShown(el("alpha-badge"), hasAlpha);
  setShown(el("gif-alpha-hint"), hasAlpha);
  let status = "Cette vidéo n'a pas de transparence : l'APNG sera opaque.";
  if (hasAlpha) {
    status = "Transparence détectée : elle sera conservée dans l'APNG.";
  } else if (videoInfo && videoInfo.alphaUnsupported) {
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
  const url = native().convertFileSrc(path);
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

function isSourceShown() {
  return !el("video").hidden || !el("source-image").hidden;
}

function isImageShown() {
  return !el("source-image").hidden;
}

function handleSourceError(event) {
  // Taking the source away is not a playback failure.
  if (!event.target.getAttribute("src")) return;
  setShown(el("video"), false);
  setShown(el("source-image"), false);
  setShown(el("video-fallback"), true);
  el("frame-preview").classList.add("is-static");
  el("play-button").disabled = true;
  if (videoInfo) setPreviewMode(true);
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
function leaveForDropView() {
  setPreviewMode(false);
  el("video").pause();
  removeVideoSource();
  removeImageSource();
  showView("drop");
}

function wireIntake() {
  on("drop-zone", "click", () => pickVideo());
  native().onDragDrop(handleDragDrop);
  on("video", "error", handleSourceError);
  on("source-image", "error", handleSourceError);
  on("video", "loadeddata", () => {
    el("play-button").disabled = false;
  });
  on("back-button", "click", leaveForDropView);
}

// ---------------------------------------------------------------- timeline and rendered frame

const previewRequests = latestOnly(previewDelayMs);

export function currentSelection() {
  return { start: Number(el("start-range").value), end: Number(el("end-range").value) };
}

function refreshPlayheadText() {
  el("playhead-time").textContent = formatClock(Number(el("playhead-range").value));
}

function refreshSelection() {
  if (!videoInfo) return;
  const { start, end } = currentSelection();
  const duration = videoInfo.duration;
  const fill = el("range-fill");
  fill.style.left = `${duration > 0 ? (start / duration) * 100 : 0}%`;
  fill.style.width = `${duration > 0 ? ((end - start) / duration) * 100 : 0}%`;
  // The fields and the line show the times that are sent, to the hundredth.
  el("start-input").value = decimalText(start, 2);
  el("end-input").value = decimalText(end, 2);
  const length = end - start;
  let text = `Sélection : ${formatClock(start, true)} → ${formatClock(end, true)} (${decimalText(length, 2)}${nbsp}s)`;
  if (length > longSelectionSeconds) {
    text += ` — attention, un ${formatLabels[currentFormat]} long sera très lourd`;
  }
  el("selection-info").textContent = text;
  setShown(el("trim-hint"), false);
  refreshOutputSummary();
}

function seekPlayhead(t) {
  setRange(el("playhead-range"), t);
  refreshPlayheadText();
  const video = el("video");
  if (!video.hidden && Number.isFinite(t)) video.currentTime = t;
  // An image shows no given time by itself: the rendered frame stands for the playhead.
  if (isImageShown() && !previewMode) setPreviewMode(true);
  else schedulePreview();
}

export function setStart(t) {
  const { start, end } = currentSelection();
  const wanted = Number.isFinite(t) ? t : start;
  setRange(el("start-range"), Math.max(0, Math.min(wanted, end - minimumGap)));
  refreshSelection();
}

export function setEnd(t) {
  const { start, end } = currentSelection();
  const wanted = Number.isFinite(t) ? t : end;
  const duration = videoInfo ? videoInfo.duration : wanted;
  setRange(el("end-range"), Math.min(duration, Math.max(wanted, start + minimumGap)));
  refreshSelection();
}

// A typed start or end: taken when it is a time; otherwise the field goes back to the value
// kept, and the line under the timeline says what it takes (until the selection next changes).
function typedTime(id, apply) {
  const typed = el(id).value.trim();
  const seconds = parseTime(typed);
  apply(seconds);
  if (Number.isFinite(seconds)) return;
  const how = "des secondes (12,5) ou des minutes et secondes (1:05,5)";
  showError(el("trim-hint"), typed === "" ? `Écris un temps : ${how}.` : `« ${typed} » n'est pas un temps : écris ${how}.`);
}

function togglePlayback() {
  setPreviewMode(false);
  const video = el("video");
  if (video.hidden) return;
  if (video.paused) {
    const { start, end } = currentSelection();
    if (video.currentTime < start || video.currentTime >= end) video.currentTime = start;
    // A refused play() (no source yet) leaves the video paused; nothing to report.
    Promise.resolve(video.play()).catch(() => {});
  } else {
    video.pause();
  }
}

function syncPlayheadFromVideo() {
  setRange(el("playhead-range"), el("video").currentTime);
  refreshPlayheadText();
}

// The two handles lie one over the other; the one on top takes a press. Put on top the handle
// the pointer is nearer to, unless that one cannot move at all (pressed against the other at a
// limit), so that touching handles can still be pulled apart.
const thumbWidth = 16;

export function frontHandle(pointerX, box) {
  const { start, end } = currentSelection();
  const max = Number(el("end-range").max) || 0;
  const travel = Math.max(0, box.width - thumbWidth);
  const centre = (v) => box.left + thumbWidth / 2 + (max > 0 ? (v / max) * travel : 0);
  const touching = end - start <= minimumGap + 0.005;
  let front = pointerX < (centre(start) + centre(end)) / 2 ? "start" : "end";
  if (front === "end" && touching && end + 0.01 > max) front = "start";
  else if (front === "start" && touching && start <= 0) front = "end";
  return front;
}

function raiseHandleUnder(event) {
  if (event.buttons !== 0) return;  // never swap handles in the middle of a drag
  const front = frontHandle(event.clientX, event.currentTarget.getBoundingClientRect());
  el("start-range").classList.toggle("is-front", front === "start");
  el("end-range").classList.toggle("is-front", front === "end");
}

// The start and end fields are text fields (a number field refuses the decimal comma); the
// arrow keys still step them by a tenth of a second.
function stepWithArrows(id, apply, current) {
  on(id, "keydown", (event) => {
    const step = { ArrowUp: 0.1, ArrowDown: -0.1 }[event.key];
    if (step === undefined) return;
    event.preventDefault();
    apply(Number((current() + step).toFixed(2)));
  });
}

// The arrow keys move a handle or the playhead by a tenth of a second, by a second with Shift
// (the slider's own step is a hundredth); Home and End take it to the ends of the video. Null
// for any other key.
export function steppedTime(key, shiftKey, value, max) {
  const step = shiftKey ? 1 : 0.1;
  const clamp = (t) => Math.min(max, Math.max(0, Number(t.toFixed(2))));
  if (key === "ArrowLeft" || key === "ArrowDown") return clamp(value - step);
  if (key === "ArrowRight" || key === "ArrowUp") return clamp(value + step);
  if (key === "Home") return 0;
  if (key === "End") return max;
  return null;
}

function moveWithKeys(id, apply) {
  on(id, "keydown", (event) => {
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    const input = el(id);
    const next = steppedTime(event.key, event.shiftKey, Number(input.value), Number(input.max) || 0);
    if (next === null) return;
    event.preventDefault();
    apply(next);
  });
}

function schedulePreview() {
  if (!videoInfo || !previewMode) return;
  const button = el("frame-preview");
  button.classList.add("is-loading");
  previewRequests.schedule(async (isLatest) => {
    const playhead = Number(el("playhead-range").value);
    // Past the start of the last frame there is nothing to render: at low frame rates that
    // is more than the fixed margin before the end.
    const fps = Number(videoInfo.fps);
    const tail = Math.max(previewEndMargin, fps > 0 ? 1 / fps : 0);
    const time = Math.max(0, Math.min(playhead, videoInfo.duration - tail));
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
      url = await native().invoke("render_preview_frame", { options, time });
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
      `Rendu ${formatLabels[currentFormat]} ${image.naturalWidth} × ${image.naturalHeight}${nbsp}px${back}`;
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
  previewMode = Boolean(on);
  el("render-toggle").setAttribute("aria-pressed", previewMode ? "true" : "false");
  if (previewMode) {
    el("video").pause();
    // Asking for the frame again retires the error of the last failed one.
    setShown(el("edit-error"), false);
    schedulePreview();
  } else {
    hidePreview();
  }
}

function wireTimeline() {
  const video = el("video");
  video.addEventListener("timeupdate", () => {
    if (!video.paused) {
      const { start, end } = currentSelection();
      if (video.currentTime >= end) video.currentTime = start;
    }
    syncPlayheadFromVideo();
  });
  video.addEventListener("play", () => {
    el("play-button").textContent = "❚❚ Pause";
  });
  video.addEventListener("pause", () => {
    el("play-button").textContent = "▶︎ Lire";
    syncPlayheadFromVideo();
  });
  // A selection that ends at the file's end: the video stops there by itself, so start it over.
  video.addEventListener("ended", () => {
    if (previewMode || video.hidden) return;
    video.currentTime = currentSelection().start;
    Promise.resolve(video.play()).catch(() => {});
  });
  video.addEventListener("click", togglePlayback);
  on("play-button", "click", togglePlayback);

  on("playhead-range", "input", () => {
    video.pause();
    seekPlayhead(Number(el("playhead-range").value));
  });
  on("render-toggle", "click", () => setPreviewMode(!previewMode));
  on("frame-preview", "click", () => {
    if (isSourceShown()) setPreviewMode(false);
  });

  on("start-range", "input", () => {
    setStart(Number(el("start-range").value));
    seekPlayhead(Number(el("start-range").value));
  });
  on("end-range", "input", () => {
    setEnd(Number(el("end-range").value));
    seekPlayhead(Number(el("end-range").value));
  });
  document.querySelector(".range-dual").addEventListener("pointermove", raiseHandleUnder);
  on("start-input", "change", () => typedTime("start-input", setStart));
  on("end-input", "change", () => typedTime("end-input", setEnd));
  stepWithArrows("start-input", setStart, () => currentSelection().start);
  stepWithArrows("end-input", setEnd, () => currentSelection().end);
  on("set-start", "click", () => setStart(Number(el("playhead-range").value)));
  on("set-end", "click", () => setEnd(Number(el("playhead-range").value)));
  moveWithKeys("playhead-range", (t) => {
    video.pause();
    seekPlayhead(t);
  });
  moveWithKeys("start-range", (t) => {
    setStart(t);
    seekPlayhead(currentSelection().start);
  });
  moveWithKeys("end-range", (t) => {
    setEnd(t);
    seekPlayhead(currentSelection().end);
  });
}

// ---------------------------------------------------------------- settings and size estimate

const estimateRequests = latestOnly(estimateDelayMs);
const fitRequests = latestOnly();

export function outputWidth() {
  const source = videoInfo ? videoInfo.width : 480;
  const choice = el("width-select").value;
  if (choice === "source") return source;
  if (choice === "custom") {
    const raw = el("custom-width-input").value;
    const custom = raw.trim() === "" ? NaN : Math.round(Number(raw));
    if (Number.isFinite(custom) && custom > 0) return Math.min(3840, Math.max(16, custom));
    return source;
  }
  return Math.min(Number(choice), source);
}

function outputHeight() {
  const w = outputWidth();
  return Math.round((videoInfo.height * w) / videoInfo.width / 2) * 2;
}

function frameCount() {
  const { start, end } = currentSelection();
  return Math.round((end - start) * Number(el("fps-range").value));
}

function imagesText(count) {
  return `${count}${nbsp}${count > 1 ? "images" : "image"}`;
}

export function buildExportOptions() {
  const { start, end } = currentSelection();
  return {
    input: currentPath,
    format: currentFormat,
    start,
    end,
    fps: Number(el("fps-range").value),
    width: outputWidth(),
    loopCount: el("loop-checkbox").checked ? 0 : -1,
    colors: Number(el("colors-range").value),
    dither: el("dither-select").value,
    keepAlpha: Boolean(videoInfo && videoInfo.hasAlpha),
    apngPalette: el("apng-colors-select").value === "palette",
    apngMaxCompression: el("apng-compression-select").value === "max",
  };
}

const optionsKey = (options) => JSON.stringify(options);

function refreshOutputSummary() {
  if (!videoInfo) return;
  el("output-dims").textContent =
    `${formatLabels[currentFormat]} de ${outputWidth()} × ${outputHeight()}${nbsp}px, ${imagesText(frameCount())}`;
  scheduleEstimate();
}

export function selectFormat(format) {
  currentFormat = format === "apng" ? "apng" : "gif";
  for (const tab of document.querySelectorAll(".format-tabs [data-format]")) {
    const active = tab.dataset.format === currentFormat;
    tab.classList.toggle("is-active", active);
    tab.setAttribute("aria-selected", active ? "true" : "false");
  }
  setShown(el("gif-panel"), currentFormat === "gif");
  setShown(el("apng-panel"), currentFormat === "apng");
  refreshExportButton();
  refreshSelection();
  if (previewMode) schedulePreview();
}

// After a change that alters how the frames look: the rendered frame comes up.
function renderSettingsChanged() {
  scheduleEstimate();
  if (previewMode) schedulePreview();
  else setPreviewMode(true);
}

function showHint(selectId, hintId, hints) {
  el(hintId).textContent = hints[el(selectId).value] ?? "";
}

// Shows the row of a select's own value exactly when "custom" is chosen, ready for typing.
function showCustomRow(selectId, rowId, inputId) {
  const custom = el(selectId).value === "custom";
  setShown(el(rowId), custom);
  if (custom) {
    const input = el(inputId);
    input.focus();
    input.select();
  }
}

// A limit as typed after "Autre…", the way a French user writes it: "2,5", "2.5", "1 000",
// "2 Mo", "500 Ko". Gives { mo } rounded to the hundredth it is shown with, or { error }.
export function parseLimit(text) {
  const typed = String(text).trim();
  const how = "écris un nombre de Mo, par exemple 2,5";
  if (typed === "") return { error: `Poids maximal vide : ${how}.` };
  const match = /^(\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d*)([.,]\d*)?\s*(mo|ko)?$/i.exec(typed);
  const number = match ? parseDecimal(match[1].replace(/[ \u00a0\u202f]/g, "") + (match[2] ?? "")) : NaN;
  if (!Number.isFinite(number)) return { error: `« ${typed} » n'est pas un poids : ${how}.` };
  const inKo = (match[3] ?? "").toLowerCase() === "ko";
  const mo = Math.round((inKo ? number / 1024 : number) * 100) / 100;
  if (mo < 0.01) return { error: `Le poids maximal doit être d'au moins 0,01${nbsp}Mo.` };
  if (mo > largestLimitMo) return { error: `Le poids maximal ne peut dépasser 1${nbsp}000${nbsp}000${nbsp}Mo.` };
  return { mo };
}

// The chosen limit: { bytes } (null for none), or { error } for a custom entry refused.
export function limitChoice() {
  const choice = el("size-limit-select").value;
  if (choice === "none") return { bytes: null };
  const parsed = choice === "custom" ? parseLimit(el("custom-limit-input").value) : { mo: Number(choice) };
  if (parsed.error) return { bytes: null, error: parsed.error };
  return { bytes: Math.round(parsed.mo * limitUnit) };
}

export function limitBytes() {
  return limitChoice().bytes;
}

// A limit as the user chose it: 10 Mo, 3,5 Mo.
function formatLimit(bytes) {
  return `${String(Number((bytes / limitUnit).toFixed(2))).replace(".", ",")}${nbsp}Mo`;
}

// Says why a custom limit is refused, beside the field: once the user leaves it or exports
// (`reveal`), and then while the entry stays refused, so that a half-typed "1 0" does not flash.
function refreshLimitError(reveal = false) {
  const { error } = limitChoice();
  const line = el("custom-limit-error");
  const shown = Boolean(error) && (reveal || !line.hidden);
  line.textContent = shown ? error : "";
  setShown(line, shown);
  el("custom-limit-input").setAttribute("aria-invalid", error ? "true" : "false");
}

// The export button says what it will make, and, once "Ajuster" has found that even the lightest
// settings exceed the limit, that the file will not fit: the export then runs without it
// instead of spending minutes on renders that cannot fit.
function isDoomed() {
  const note = floorsNote;
  const limit = limitBytes();
  return Boolean(note && limit !== null && note.limit === limit && note.key === optionsKey(buildExportOptions()));
}

function refreshExportButton() {
  let label = currentFormat === "gif" ? "Créer le GIF" : "Créer l'APNG";
  if (videoInfo && isDoomed()) label += ` quand même (plus de ${formatLimit(floorsNote.limit)})`;
  el("export-button").textContent = label;
}

function scheduleEstimate() {
  if (!videoInfo) return;
  // Settings that "Ajuster" just measured need no second estimate.
  const known = knownEstimate;
  if (known && known.key === optionsKey(buildExportOptions())) {
    estimateRequests.cancel();
    showEstimate(known.bytes, known.key);
    return;
  }
  shownEstimate = null;
  refreshLimitVerdict();
  const line = el("size-estimate");
  line.textContent = "Calcul du poids…";
  line.className = "size-estimate is-pending";
  estimateRequests.schedule(async (isLatest) => {
    try {
      const options = buildExportOptions();
      const bytes = await native().invoke("estimate_output_size", { options });
      if (isLatest()) showEstimate(bytes, optionsKey(options));
    } catch (e) {
      // A failed estimate says why, where the size would be.
      if (!isLatest()) return;
      if (String(e) === sourceGoneAnswer) showSourceGone();
      else showEstimateError(String(e));
    }
  });
}

// A video gone is said once, above the editor, however many requests found it gone; the
// estimate line then has nothing to say.
function showSourceGone() {
  showError(el("edit-error"), sourceGoneAnswer);
  const line = el("size-estimate");
  line.textContent = "";
  line.className = "size-estimate";
  setShown(el("size-limit-status"), false);
}

// The estimate line for an estimate of `bytes`, with the limit's verdict when there is one.
function showEstimate(bytes, key) {
  shownEstimate = { bytes, key };
  refreshLimitVerdict();
}

function showEstimateError(text) {
  const line = el("size-estimate");
  showError(line, text);
  line.className = "size-estimate is-error";
  setShown(el("size-limit-status"), false);
}

// The settled estimate's text and the limit's verdict on it; also when only the limit changed.
function refreshLimitVerdict() {
  const limit = limitBytes();
  refreshLimitError();
  refreshExportButton();
  const status = el("size-limit-status");
  const estimate = shownEstimate;
  const settled = estimate !== null && estimate.key === optionsKey(buildExportOptions());
  setShown(el("fit-button"), limit !== null && videoInfo !== null);
  if (settled) {
    const line = el("size-estimate");
    line.textContent = `Poids estimé : ≈${nbsp}${formatSize(estimate.bytes)}`;
    line.className = estimate.bytes > heavyBytes ? "size-estimate is-heavy" : "size-estimate";
  }
  if (limit === null || !settled) {
    setShown(status, false);
    status.textContent = "";
    return;
  }
  const note = floorsNote;
  if (note && note.key === estimate.key && note.limit === limit) {
    status.textContent = `Même au minimum : ≈${nbsp}${formatSize(note.bytes)}. Raccourcis la sélection.`;
    status.className = "size-limit-status is-over";
  } else if (estimate.bytes <= limit) {
    status.textContent = `tient dans ${formatLimit(limit)}`;
    status.className = "size-limit-status";
  } else {
    status.textContent = `dépasse ${formatLimit(limit)} de ${formatSize(estimate.bytes - limit)}`;
    status.className = "size-limit-status is-over";
  }
  setShown(status, true);
}

// "Ajuster": asks for the settings that fit and puts them into the controls.
function fitToLimit() {
  const limit = limitBytes();
  if (!videoInfo || limit === null) return;
  fitRequests.start(async (isLatest) => {
    const options = buildExportOptions();
    const button = el("fit-button");
    button.disabled = true;
    button.textContent = "Ajustement…";
    try {
      const request = { options, maxBytes: limit };
      // The estimate on the line is that of these very settings: the search need not redo it.
      if (shownEstimate && shownEstimate.key === optionsKey(options)) request.estimate = shownEstimate.bytes;
      const fit = await native().invoke("fit_output_size", request);
      // A change made meanwhile wins over the answer.
      if (!isLatest() || optionsKey(buildExportOptions()) !== optionsKey(options)) return;
      if (!fit.fits) {
        // The settings stay as they are; the line says what the lightest ones would weigh.
        floorsNote = { key: optionsKey(options), limit, bytes: fit.estimate };
        refreshLimitVerdict();
        return;
      }
      floorsNote = null;
      applyFittedSettings(fit.options);
      knownEstimate = { key: optionsKey(buildExportOptions()), bytes: fit.estimate };
      refreshOutputSummary();
      if (previewMode) schedulePreview();
    } catch (e) {
      if (isLatest()) showEstimateError(String(e));
    } finally {
      if (isLatest()) {
        button.disabled = false;
        button.textContent = "Ajuster";
      }
    }
  });
}

// Puts fitted settings into the controls and marks the ones that changed.
function applyFittedSettings(options) {
  const changed = [];
  if (currentFormat === "gif" && options.colors !== Number(el("colors-range").value)) {
    setRange(el("colors-range"), options.colors);
    el("colors-value").textContent = el("colors-range").value;
    changed.push("colors-range");
  }
  if (options.fps !== Number(el("fps-range").value)) {
    setRange(el("fps-range"), options.fps);
    el("fps-value").textContent = el("fps-range").value;
    changed.push("fps-range");
  }
  if (options.width !== outputWidth()) {
    const select = el("width-select");
    const preset = [...select.options].find((o) => o.value === String(options.width));
    if (preset) {
      select.value = preset.value;
      setShown(el("custom-width-row"), false);
    } else {
      select.value = "custom";
      el("custom-width-input").value = String(options.width);
      setShown(el("custom-width-row"), true);
    }
    changed.push("width-select");
  }
  for (const id of changed) el(id).closest(".field").classList.add("is-adjusted");
}

function clearAdjustedMarks() {
  for (const field of document.querySelectorAll(".field.is-adjusted")) field.classList.remove("is-adjusted");
}

// Wires the settings column and shows the hints of the first choices.
function wireSettings() {
  for (const id of ["tab-gif", "tab-apng"]) {
    on(id, "click", () => selectFormat(el(id).dataset.format));
  }
  on("fps-range", "input", () => {
    el("fps-value").textContent = el("fps-range").value;
    refreshOutputSummary();
  });
  on("colors-range", "input", () => {
    el("colors-value").textContent = el("colors-range").value;
    renderSettingsChanged();
  });
  on("width-select", "change", () => {
    showCustomRow("width-select", "custom-width-row", "custom-width-input");
    refreshOutputSummary();
    renderSettingsChanged();
  });
  on("custom-width-input", "input", () => {
    refreshOutputSummary();
    renderSettingsChanged();
  });
  on("custom-width-input", "change", () => {
    el("custom-width-input").value = String(outputWidth());
    refreshOutputSummary();
  });
  showHint("dither-select", "dither-hint", ditherHints);
  on("dither-select", "change", () => {
    showHint("dither-select", "dither-hint", ditherHints);
    renderSettingsChanged();
  });
  showHint("apng-colors-select", "apng-colors-hint", apngColorHints);
  on("apng-colors-select", "change", () => {
    showHint("apng-colors-select", "apng-colors-hint", apngColorHints);
    renderSettingsChanged();
  });
  on("apng-compression-select", "change", scheduleEstimate);
  on("loop-checkbox", "change", scheduleEstimate);

  on("size-limit-select", "change", () => {
    showCustomRow("size-limit-select", "custom-limit-row", "custom-limit-input");
    refreshLimitVerdict();
    refreshLimitError(true);
  });
  on("custom-limit-input", "input", refreshLimitVerdict);
  on("custom-limit-input", "change", () => {
    refreshLimitVerdict();
    refreshLimitError(true);
  });
  on("fit-button", "click", fitToLimit);
  // A mark of "Ajuster" lasts until the user changes a setting again.
  for (const type of ["input", "change"]) {
    on("edit-view", type, (event) => {
      if (event.target.closest(".settings-body")) clearAdjustedMarks();
    });
  }
}

// ---------------------------------------------------------------- export and result

export function revealLabel(userAgent) {
  if (userAgent.includes("Windows")) return "Afficher dans l'Explorateur";
  if (userAgent.includes("Linux") && !userAgent.includes("Android")) return "Afficher dans le dossier";
  return "Afficher dans le Finder";
}

// The save dialog proposes the video's name with the animation's extension.
export function defaultOutputPath(path, format) {
  return String(path).replace(/\.[^./\\]+$/, "") + (format === "apng" ? ".png" : ".gif");
}

export async function startExport() {
  if (!videoInfo) return;
  // A refused limit is not taken as none: the field says why, and waits for a size.
  if (limitChoice().error) {
    refreshLimitError(true);
    el("custom-limit-input").focus();
    return;
  }
  // Known not to fit even at the lightest settings: the button said so, and the file is made
  // as it is rather than after minutes of renders that cannot fit.
  const limit = isDoomed() ? null : limitBytes();
  const format = currentFormat;
  const label = formatLabels[format];
  let output;
  try {
    output = await native().dialog.save({
      defaultPath: defaultOutputPath(currentPath, format),
      filters: [{ name: `${label} animé`, extensions: format === "gif" ? ["gif"] : ["png", "apng"] }],
    });
  } catch {
    return;
  }
  if (typeof output !== "string") return;

  el("video").pause();
  lastOutputPath = output;
  el("progress-title").textContent = format === "gif" ? "Création du GIF…" : "Création de l'APNG…";
  setProgress(0);
  el("export-status").textContent = "";
  setShown(el("progress-block"), true);
  setShown(el("done-block"), false);
  setShown(el("result-error"), false);
  showView("result");

  const preview = el("gif-preview");
  try {
    const options = { ...buildExportOptions(), output };
    // With a limit the native side renders again, lighter, until the file fits, and says with what.
    const answer = await native().invoke(
      "export_animation",
      limit === null ? { options } : { options, maxBytes: limit },
    );
    // A plain byte count, or an object when there is more to say (a limit, a damaged source).
    const bytes = typeof answer === "number" ? answer : answer.bytes;
    const note = el("fit-note");
    note.textContent = [
      limit !== null && answer.adjusted ? fitNoteText(answer.options, limit) : "",
      answer && answer.damagedSource ? damagedSourceNote : "",
    ]
      .filter((text) => text !== "")
      .join(" ");
    setShown(note, note.textContent !== "");
    setShown(el("progress-block"), false);
    const url = native().convertFileSrc(output);
    // A file written again under the same name must not come from the cache.
    preview.src = `${url}${url.includes("?") ? "&" : "?"}t=${Date.now()}`;
    setShown(preview, true);
    el("gif-info").textContent = `${baseName(output)} — ${formatSize(bytes)}`;
    // Said by a screen reader: the end of an export is otherwise only seen.
    el("export-status").textContent = `${label} créé : ${el("gif-info").textContent}`;
    setShown(el("done-block"), true);
    setShown(el("reveal-button"), true);
  } catch (e) {
    const text = String(e);
    if (text === cancelledAnswer) {
      showView("edit");
      return;
    }
    setShown(el("progress-block"), false);
    showError(el("result-error"), text);
    setShown(el("done-block"), true);
    preview.removeAttribute("src");
    // An image without a source would show its alternative text.
    setShown(preview, false);
    el("gif-info").textContent = "";
    setShown(el("reveal-button"), false);
    setShown(el("fit-note"), false);
  }
}

export const damagedSourceNote =
  "La vidéo source est endommagée à cet endroit : l'animation en montre les défauts.";

// The settings an export under a limit used when they differ from the editor's.
export function fitNoteText(options, limit) {
  const parts = [`${options.width}${nbsp}px`, `${options.fps}${nbsp}images/s`];
  if (options.format === "gif") parts.push(`${options.colors}${nbsp}couleurs`);
  return `Réglages utilisés pour tenir dans ${formatLimit(limit)} : ${parts.join(", ")}.`;
}

function setProgress(percent) {
  el("progress-bar").style.width = `${percent}%`;
  el("progress").setAttribute("aria-valuenow", String(percent));
  el("progress-percent").textContent = `${percent}${nbsp}%`;
}

function handleExportProgress(payload) {
  const ratio = Number(payload && payload.ratio);
  if (!Number.isFinite(ratio)) return;
  setProgress(Math.min(100, Math.max(0, Math.round(ratio * 100))));
}

async function revealOutput() {
  // The error of an earlier attempt is stale once the user tries again.
  setShown(el("result-error"), false);
  try {
    await native().revealItemInDir(lastOutputPath);
  } catch (e) {
    showError(el("result-error"), String(e));
  }
}

// Wires the export and the result view, with the reveal button named for the platform.
function wireResult() {
  on("export-button", "click", () => startExport());
  native().listen("export-progress", handleExportProgress);
  on("cancel-button", "click", () => {
    Promise.resolve(native().invoke("cancel_conversion")).catch(() => {});
  });
  el("reveal-button").textContent = revealLabel(navigator.userAgent);
  on("reveal-button", "click", () => revealOutput());
  on("edit-again-button", "click", () => showView("edit"));
  on("new-button", "click", leaveForDropView);
}

// ---------------------------------------------------------------- keyboard shortcuts

// Controls that take Space themselves: typing, opening a list, pressing a button or a box.
function takesSpace(target) {
  if (!(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target.matches("textarea, select, button")) return true;
  return target.matches("input") && target.type !== "range";
}

function shownView() {
  return Object.keys(views).find((view) => !el(views[view]).hidden);
}

// Ctrl+O opens a video, Ctrl+Entrée exports, Échap cancels an export or leaves the rendered
// frame, Espace plays and pauses. The controls' titles say so.
function handleShortcut(event) {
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
    } else if (view === "edit" && previewMode) {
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

// ---------------------------------------------------------------- start-up

wireIntake();
wireTimeline();
wireSettings();
wireResult();
document.body.addEventListener("keydown", handleShortcut);
showView("drop");
