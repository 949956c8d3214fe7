import { describe, expect, it } from "vitest";
import { $, deferred, hd1080, loadVideo, settle, usePage, visibleView } from "./page.js";

const ctx = usePage({
  estimate_output_size: () => 1,
  cancel_conversion: () => null,
  render_preview_frame: () => "data:image/gif;base64,R0lGODlhAQABAAAAACw=",
});

// A key pressed on `target` (the page itself when none), as the web view sends it.
function press(key, { target = document.body, ...modifiers } = {}) {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...modifiers });
  target.dispatchEvent(event);
  return event;
}

describe("the trim handles and the playhead move with the keys", () => {
  // The 12.5 s video's selection is set to 2 → 8 and the playhead to 5 before each key.
  it.each([
    ["playhead-range", "ArrowRight", false, { playhead: 5.1 }],
    ["playhead-range", "ArrowLeft", true, { playhead: 4 }],
    ["playhead-range", "ArrowUp", false, { playhead: 5.1 }],
    ["playhead-range", "Home", false, { playhead: 0 }],
    ["playhead-range", "End", false, { playhead: 12.5 }],
    ["start-range", "ArrowRight", false, { start: 2.1, end: 8, playhead: 2.1 }],
    ["start-range", "ArrowLeft", true, { start: 1, end: 8, playhead: 1 }],
    ["start-range", "ArrowDown", false, { start: 1.9, end: 8, playhead: 1.9 }],
    ["start-range", "Home", false, { start: 0, end: 8, playhead: 0 }],
    // A handle stops short of the other one.
    ["start-range", "End", false, { start: 7.9, end: 8, playhead: 7.9 }],
    ["end-range", "ArrowLeft", false, { start: 2, end: 7.9, playhead: 7.9 }],
    ["end-range", "ArrowRight", true, { start: 2, end: 9, playhead: 9 }],
    ["end-range", "End", false, { start: 2, end: 12.5, playhead: 12.5 }],
    ["end-range", "Home", false, { start: 2, end: 2.1, playhead: 2.1 }],
  ])("%s: %s (Shift %s)", async (id, key, shiftKey, expected) => {
    await loadVideo(ctx);
    ctx.page.timeline.setStart(2);
    ctx.page.timeline.setEnd(8);
    $("playhead-range").value = "5";
    const event = press(key, { target: $(id), shiftKey });
    expect(event.defaultPrevented).toBe(true);
    const { start, end } = ctx.page.timeline.currentSelection();
    const playhead = Number($("playhead-range").value);
    expect({ start, end, playhead }).toEqual({ start: 2, end: 8, ...expected });
    expect($("video").currentTime).toBe(playhead);
  });

  it("shows the new selection and leaves other keys to the slider", async () => {
    await loadVideo(ctx);
    press("ArrowRight", { target: $("start-range"), shiftKey: true });
    expect($("selection-info").textContent).toBe("Sélection : 0:01,0 → 0:12,5 (11,5\u00a0s)");
    expect($("start-input").value).toBe("1,0");
    expect(press("a", { target: $("start-range") }).defaultPrevented).toBe(false);
    expect(press("ArrowRight", { target: $("start-range"), ctrlKey: true }).defaultPrevented).toBe(false);
  });

  it("never steps past the ends of the video", () => {
    expect(ctx.page.timeline.steppedTime("ArrowLeft", true, 0.4, 12.5)).toBe(0);
    expect(ctx.page.timeline.steppedTime("ArrowRight", false, 12.45, 12.5)).toBe(12.5);
    // No drift from repeated tenths.
    let t = 0;
    for (let i = 0; i < 7; i += 1) t = ctx.page.timeline.steppedTime("ArrowRight", false, t, 12.5);
    expect(t).toBe(0.7);
  });
});

describe("shortcuts", () => {
  it("Space plays and pauses, except in a text field or on a control that takes it", async () => {
    await loadVideo(ctx);
    const video = $("video");
    expect(press(" ").defaultPrevented).toBe(true);
    expect(video.paused).toBe(false);
    press(" ", { target: $("playhead-range") });
    expect(video.paused).toBe(true);
    for (const id of ["start-input", "width-select", "loop-checkbox", "export-button"]) {
      expect(press(" ", { target: $(id) }).defaultPrevented, id).toBe(false);
      expect(video.paused, id).toBe(true);
    }
  });

  it("Space does nothing outside the editor", async () => {
    expect(press(" ").defaultPrevented).toBe(false);
  });

  it("Ctrl+O opens the file dialog from the drop view and the editor, never over an export", async () => {
    ctx.bridge.openAnswer = () => "/v/second.mp4";
    ctx.bridge.handlers.probe_video = () => ({ ...hd1080 });
    expect(press("o", { ctrlKey: true }).defaultPrevented).toBe(true);
    await settle();
    await settle();
    expect(ctx.bridge.openRequests).toHaveLength(1);
    expect($("file-name").textContent).toBe("second.mp4");

    press("O", { ctrlKey: true, shiftKey: true });
    await settle();
    await settle();
    expect(ctx.bridge.openRequests).toHaveLength(2);

    ctx.bridge.saveAnswer = () => "/out/a.gif";
    ctx.bridge.handlers.export_animation = () => deferred().promise;
    press("Enter", { ctrlKey: true });
    await settle();
    expect(visibleView()).toEqual(["result-view"]);
    press("o", { ctrlKey: true });
    await settle();
    expect(ctx.bridge.openRequests).toHaveLength(2);
  });

  it("Ctrl+Entrée exports with the time being typed, and Échap cancels the export", async () => {
    await loadVideo(ctx);
    const answer = deferred();
    ctx.bridge.saveAnswer = () => "/out/a.gif";
    ctx.bridge.handlers.export_animation = () => answer.promise;
    const field = $("start-input");
    field.focus();
    field.value = "3,5";
    press("Enter", { target: field, ctrlKey: true });
    await settle();
    expect(ctx.bridge.saveRequests).toHaveLength(1);
    const [call] = ctx.bridge.callsOf("export_animation");
    expect(call.args.options.start).toBe(3.5);
    expect(visibleView()).toEqual(["result-view"]);

    expect(press("Escape").defaultPrevented).toBe(true);
    expect(ctx.bridge.callsOf("cancel_conversion")).toHaveLength(1);
    answer.reject("cancelled");
    await settle();
    expect(visibleView()).toEqual(["edit-view"]);
    // Back in the editor, Escape has nothing to cancel.
    expect(press("Escape").defaultPrevented).toBe(false);
    expect(ctx.bridge.callsOf("cancel_conversion")).toHaveLength(1);
  });

  it("Échap leaves the rendered frame for the video", async () => {
    await loadVideo(ctx);
    $("render-toggle").click();
    expect($("render-toggle").getAttribute("aria-pressed")).toBe("true");
    expect(press("Escape").defaultPrevented).toBe(true);
    expect($("render-toggle").getAttribute("aria-pressed")).toBe("false");
    expect($("frame-preview").hidden).toBe(true);
  });

  it.each([
    ["drop-zone", "Ctrl+O"],
    ["play-button", "Espace"],
    ["export-button", "Ctrl+Entrée"],
    ["cancel-button", "Échap"],
    ["render-toggle", "Échap"],
    ["start-range", "Maj+flèches"],
    ["end-range", "Maj+flèches"],
    ["playhead-range", "Maj+flèches"],
  ])("the title of %s says %s", (id, shortcut) => {
    expect($(id).title).toContain(shortcut);
  });
});
