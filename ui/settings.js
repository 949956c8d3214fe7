// The settings column: the format, the rate, the width, the colours, the size estimate and
// the size limit with its "Ajuster".

import { invoke, sourceGoneAnswer } from "./bridge.js";
import { el, on, setRange, setShown, showError } from "./dom.js";
import { formatLabels, formatLimit, formatSize, limitUnit, nbsp, parseDecimal } from "./format.js";
import { refreshAlpha } from "./intake.js";
import { latestOnly } from "./latest_only.js";
import { schedulePreview, setPreviewMode } from "./preview.js";
import { state } from "./state.js";
import { currentSelection, refreshSelection } from "./timeline.js";

const ditherHints = {
  sierra2_4a: "Bon compromis : dégradés doux et grain discret. Le meilleur choix dans la plupart des cas.",
  floyd_steinberg:
    "Dégradés les plus fidèles, mais grain plus visible et fichier un peu plus lourd. Idéal pour les vidéos filmées.",
  bayer: "Trame régulière en petits motifs, à l'aspect « rétro ». Donne les fichiers les plus légers.",
  none: "Aucun mélange de couleurs : aplats nets, mais dégradés en bandes. Idéal pour les logos, captures d'écran et dessins animés.",
};

const gifEngineHints = {
  palettegen: "La méthode de ffmpeg : une palette pour toute l'animation, sans perte. Le choix sûr.",
  imagequant:
    "Notre propre encodeur : une palette plus fine et une compression avec pertes, réglée par la qualité. Des fichiers souvent plus légers à rendu égal.",
};

const apngColorHints = {
  full: "Qualité identique à la vidéo, transparence progressive (ombres, contours adoucis). Fichier plus lourd.",
  palette: "Fichier bien plus léger, mais la transparence n'a qu'un niveau : les bords adoucis deviennent nets.",
};

const heavyBytes = 10485760;

const estimateDelayMs = 400;

const largestLimitMo = 1000000;

let shownEstimate = null; // bytes of the estimate the line shows, with the options it is for

let knownEstimate = null; // what the last "Ajuster" measured: { key, bytes }

let floorsNote = null; // { key, limit, bytes } when even the floors did not fit

const estimateRequests = latestOnly(estimateDelayMs);

const fitRequests = latestOnly();

export function outputWidth() {
  const source = state.videoInfo ? state.videoInfo.width : 480;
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
  return Math.round((state.videoInfo.height * w) / state.videoInfo.width / 2) * 2;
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
    input: state.currentPath,
    format: state.currentFormat,
    start,
    end,
    fps: Number(el("fps-range").value),
    width: outputWidth(),
    loopCount: el("loop-checkbox").checked ? 0 : -1,
    colors: Number(el("colors-range").value),
    dither: el("dither-select").value,
    gifEngine: el("gif-engine-select").value,
    gifQuality: Number(el("gif-quality-range").value),
    keepAlpha: Boolean(state.videoInfo && state.videoInfo.hasAlpha),
    apngPalette: el("apng-colors-select").value === "palette",
    apngMaxCompression: el("apng-compression-select").value === "max",
  };
}

const optionsKey = (options) => JSON.stringify(options);

export function refreshOutputSummary() {
  if (!state.videoInfo) return;
  el("output-dims").textContent =
    `${formatLabels[state.currentFormat]} de ${outputWidth()} × ${outputHeight()}${nbsp}px, ${imagesText(frameCount())}`;
  scheduleEstimate();
}

export function selectFormat(format) {
  state.currentFormat = format === "apng" ? "apng" : "gif";
  for (const tab of document.querySelectorAll(".format-tabs [data-format]")) {
    const active = tab.dataset.format === state.currentFormat;
    tab.classList.toggle("is-active", active);
    tab.setAttribute("aria-selected", active ? "true" : "false");
  }
  setShown(el("gif-panel"), state.currentFormat === "gif");
  setShown(el("apng-panel"), state.currentFormat === "apng");
  refreshAlpha();
  refreshExportButton();
  refreshSelection();
  if (state.previewMode) schedulePreview();
}

// After a change that alters how the frames look: the rendered frame comes up.
function renderSettingsChanged() {
  scheduleEstimate();
  if (state.previewMode) schedulePreview();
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

// Says why a custom limit is refused, beside the field: once the user leaves it or exports
// (`reveal`), and then while the entry stays refused, so that a half-typed "1 0" does not flash.
export function refreshLimitError(reveal = false) {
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
export function isDoomed() {
  const note = floorsNote;
  const limit = limitBytes();
  return Boolean(note && limit !== null && note.limit === limit && note.key === optionsKey(buildExportOptions()));
}

function refreshExportButton() {
  let label = state.currentFormat === "gif" ? "Créer le GIF" : "Créer l'APNG";
  if (state.videoInfo && isDoomed()) label += ` quand même (plus de ${formatLimit(floorsNote.limit)})`;
  el("export-button").textContent = label;
}

function scheduleEstimate() {
  if (!state.videoInfo) return;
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
      const bytes = await invoke("estimate_output_size", { options });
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
export function showSourceGone() {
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
  setShown(el("fit-button"), limit !== null && state.videoInfo !== null);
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
  if (!state.videoInfo || limit === null) return;
  fitRequests.start(async (isLatest) => {
    const options = buildExportOptions();
    const button = el("fit-button");
    button.disabled = true;
    button.textContent = "Ajustement…";
    try {
      const request = { options, maxBytes: limit };
      // The estimate on the line is that of these very settings: the search need not redo it.
      if (shownEstimate && shownEstimate.key === optionsKey(options)) request.estimate = shownEstimate.bytes;
      const fit = await invoke("fit_output_size", request);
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
      if (state.previewMode) schedulePreview();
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
  // Our own engine's quality, which "Ajuster" lowers before anything else.
  if (
    state.currentFormat === "gif" &&
    el("gif-engine-select").value === "imagequant" &&
    options.gifQuality !== Number(el("gif-quality-range").value)
  ) {
    setRange(el("gif-quality-range"), options.gifQuality);
    el("gif-quality-value").textContent = el("gif-quality-range").value;
    changed.push("gif-quality-range");
  }
  if (state.currentFormat === "gif" && options.colors !== Number(el("colors-range").value)) {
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
export function wireSettings() {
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
  showHint("gif-engine-select", "gif-engine-hint", gifEngineHints);
  on("gif-engine-select", "change", () => {
    showHint("gif-engine-select", "gif-engine-hint", gifEngineHints);
    setShown(el("gif-quality-row"), el("gif-engine-select").value === "imagequant");
    renderSettingsChanged();
  });
  on("gif-quality-range", "input", () => {
    el("gif-quality-value").textContent = el("gif-quality-range").value;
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
