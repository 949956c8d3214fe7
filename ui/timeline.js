// The timeline: the selection's handles and fields, the playhead and playback.

import { el, on, setRange, setShown, showError } from "./dom.js";
import { decimalText, formatClock, formatLabels, nbsp, parseTime } from "./format.js";
import { isImageShown } from "./intake.js";
import { schedulePreview, setPreviewMode } from "./preview.js";
import { refreshOutputSummary } from "./settings.js";
import { state } from "./state.js";

const longSelectionSeconds = 15;

const minimumGap = 0.1;

export function currentSelection() {
  return { start: Number(el("start-range").value), end: Number(el("end-range").value) };
}

export function refreshPlayheadText() {
  el("playhead-time").textContent = formatClock(Number(el("playhead-range").value));
}

export function refreshSelection() {
  if (!state.videoInfo) return;
  const { start, end } = currentSelection();
  const duration = state.videoInfo.duration;
  const fill = el("range-fill");
  fill.style.left = `${duration > 0 ? (start / duration) * 100 : 0}%`;
  fill.style.width = `${duration > 0 ? ((end - start) / duration) * 100 : 0}%`;
  // The fields and the line show the times that are sent, to the hundredth.
  el("start-input").value = decimalText(start, 2);
  el("end-input").value = decimalText(end, 2);
  const length = end - start;
  let text = `Sélection : ${formatClock(start, true)} → ${formatClock(end, true)} (${decimalText(length, 2)}${nbsp}s)`;
  if (length > longSelectionSeconds) {
    text += ` — attention, un ${formatLabels[state.currentFormat]} long sera très lourd`;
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
  if (isImageShown() && !state.previewMode) setPreviewMode(true);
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
  const duration = state.videoInfo ? state.videoInfo.duration : wanted;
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

export function togglePlayback() {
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

export function wireTimeline() {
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
    el("play-button").setAttribute("aria-label", "Pause");
  });
  video.addEventListener("pause", () => {
    el("play-button").textContent = "▶︎ Lire";
    el("play-button").setAttribute("aria-label", "Lire");
    syncPlayheadFromVideo();
  });
  // A selection that ends at the file's end: the video stops there by itself, so start it over.
  video.addEventListener("ended", () => {
    if (state.previewMode || video.hidden) return;
    video.currentTime = currentSelection().start;
    Promise.resolve(video.play()).catch(() => {});
  });
  video.addEventListener("click", togglePlayback);
  on("play-button", "click", togglePlayback);

  on("playhead-range", "input", () => {
    video.pause();
    seekPlayhead(Number(el("playhead-range").value));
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
