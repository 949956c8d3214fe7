// The export and the result view.

import {
  cancelledAnswer, copyFile, dragFile, fileUrl, invoke, listen, revealItemInDir, saveDialog,
} from "./bridge.js";
import { el, on, setShown, showError } from "./dom.js";
import { baseName, formatLabels, formatLimit, formatSize, nbsp } from "./format.js";
import { leaveForDropView } from "./intake.js";
import {
  buildExportOptions, isDoomed, limitBytes, limitChoice, refreshLimitError,
} from "./settings.js";
import { state } from "./state.js";
import { showView } from "./views.js";

export let lastOutputPath = "";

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
  if (!state.videoInfo) return;
  // A refused limit is not taken as none: the field says why, and waits for a size.
  if (limitChoice().error) {
    refreshLimitError(true);
    el("custom-limit-input").focus();
    return;
  }
  // Known not to fit even at the lightest settings: the button said so, and the file is made
  // as it is rather than after minutes of renders that cannot fit.
  const limit = isDoomed() ? null : limitBytes();
  const format = state.currentFormat;
  const label = formatLabels[format];
  let output;
  try {
    output = await saveDialog({
      defaultPath: defaultOutputPath(state.currentPath, format),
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
  el("copy-status").textContent = "";
  setShown(el("progress-block"), true);
  setShown(el("done-block"), false);
  setShown(el("result-error"), false);
  showView("result");

  const preview = el("gif-preview");
  try {
    const options = { ...buildExportOptions(), output };
    // With a limit the native side renders again, lighter, until the file fits, and says with what.
    const answer = await invoke(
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
    const url = fileUrl(output);
    // A file written again under the same name must not come from the cache.
    preview.src = `${url}${url.includes("?") ? "&" : "?"}t=${Date.now()}`;
    setShown(preview, true);
    el("gif-info").textContent = `${baseName(output)} — ${formatSize(bytes)}`;
    // Said by a screen reader: the end of an export is otherwise only seen.
    el("export-status").textContent = `${label} créé : ${el("gif-info").textContent}`;
    setShown(el("done-block"), true);
    setShown(el("reveal-button"), true);
    setShown(el("copy-button"), true);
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
    setShown(el("copy-button"), false);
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
    await revealItemInDir(lastOutputPath);
  } catch (e) {
    showError(el("result-error"), String(e));
  }
}

export const copiedText = "Copié dans le presse-papiers.";

async function copyOutput() {
  setShown(el("result-error"), false);
  el("copy-status").textContent = "";
  try {
    await copyFile(lastOutputPath);
    el("copy-status").textContent = copiedText;
  } catch (e) {
    showError(el("result-error"), String(e));
  }
}

// WebKit's own drag would hand out the image's local address; the shell drags the file instead,
// from the press the page saw.
function dragOutput(event) {
  event.preventDefault();
  setShown(el("result-error"), false);
  Promise.resolve(dragFile(lastOutputPath)).catch((e) => showError(el("result-error"), String(e)));
}

// Wires the export and the result view, with the reveal button named for the platform.
export function wireResult() {
  on("export-button", "click", () => startExport());
  listen("export-progress", handleExportProgress);
  on("cancel-button", "click", () => {
    Promise.resolve(invoke("cancel_conversion")).catch(() => {});
  });
  el("reveal-button").textContent = revealLabel(navigator.userAgent);
  on("reveal-button", "click", () => revealOutput());
  on("copy-button", "click", () => copyOutput());
  on("gif-preview", "dragstart", dragOutput);
  on("edit-again-button", "click", () => showView("edit"));
  on("new-button", "click", leaveForDropView);
}
